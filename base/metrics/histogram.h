// Bucketed histograms: exponential (Histogram), equal-width
// (LinearHistogram) and boolean (BooleanHistogram) buckets. Samples are
// clamped to [0, kSampleType_MAX - 1] and counted in their bucket.
#ifndef BASE_METRICS_HISTOGRAM_H_
#define BASE_METRICS_HISTOGRAM_H_

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

#include "base/metrics/bucket_ranges.h"
#include "base/metrics/histogram_base.h"

namespace base {

class Histogram : public HistogramBase {
 public:
  // Buckets past this are cut to kReplacementBucketCount unless the name is
  // exempt.
  static constexpr size_t kBucketCountLimit = 1002;
  static constexpr size_t kReplacementBucketCount = 102;

  // The registered histogram of the name, created with exponential buckets
  // when absent. Never null: bad or mismatched arguments give the dummy.
  static HistogramBase* FactoryGet(std::string_view name, Sample minimum,
                                   Sample maximum, size_t bucket_count,
                                   int32_t flags);
  static HistogramBase* FactoryGet(const char* name, Sample minimum,
                                   Sample maximum, size_t bucket_count,
                                   int32_t flags);
  // FactoryGet with the bounds in whole milliseconds (truncated toward
  // zero, clamped to the sample range), for samples added with
  // AddTimeMilliseconds.
  static HistogramBase* FactoryTimeGet(std::string_view name,
                                       TimeDelta minimum, TimeDelta maximum,
                                       size_t bucket_count, int32_t flags);

  // The exponential layout of (minimum, maximum, bucket count).
  static void InitializeBucketRanges(Sample minimum, Sample maximum,
                                     BucketRanges* ranges);

  ~Histogram() override;

  uint64_t name_hash() const override { return name_hash_; }
  HistogramType GetHistogramType() const override;
  bool HasConstructionArguments(Sample minimum, Sample maximum,
                                size_t bucket_count) const override;
  void AddCount(Sample value, int count) override;
  std::unique_ptr<HistogramSamples> SnapshotSamples() const override;

  // Boundary 1 and boundary BucketCount() - 1; -1 below two buckets.
  Sample DeclaredMin() const;
  Sample DeclaredMax() const;
  // Boundary i; an index past the boundaries stops the process.
  virtual Sample Range(size_t i) const;
  virtual size_t BucketCount() const;
  const BucketRanges* bucket_ranges() const { return ranges_; }

 protected:
  Histogram(std::string_view name, uint64_t name_hash,
            const BucketRanges* ranges);

  // The argument checks and repairs shared by the exponential and linear
  // factories, then lookup or creation.
  static HistogramBase* FactoryGetInternal(std::string_view name,
                                           Sample minimum, Sample maximum,
                                           size_t bucket_count, int32_t flags,
                                           HistogramType type);

 private:
  size_t GetBucketIndex(Sample value) const;

  const uint64_t name_hash_;
  const BucketRanges* const ranges_;  // owned by the recorder
  const std::unique_ptr<std::atomic<Count>[]> counts_;
  std::atomic<int64_t> sum_{0};
};

class LinearHistogram : public Histogram {
 public:
  static HistogramBase* FactoryGet(std::string_view name, Sample minimum,
                                   Sample maximum, size_t bucket_count,
                                   int32_t flags);
  static HistogramBase* FactoryGet(const char* name, Sample minimum,
                                   Sample maximum, size_t bucket_count,
                                   int32_t flags);

  // The equal-width layout of (minimum, maximum, bucket count).
  static void InitializeBucketRanges(Sample minimum, Sample maximum,
                                     BucketRanges* ranges);

  HistogramType GetHistogramType() const override;

 protected:
  friend class Histogram;
  using Histogram::Histogram;
};

class BooleanHistogram : public LinearHistogram {
 public:
  static HistogramBase* FactoryGet(std::string_view name, int32_t flags);
  static HistogramBase* FactoryGet(const char* name, int32_t flags);

  HistogramType GetHistogramType() const override;

 private:
  friend class Histogram;
  using LinearHistogram::LinearHistogram;
};

}  // namespace base

#endif  // BASE_METRICS_HISTOGRAM_H_
