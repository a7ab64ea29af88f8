// Bucketed histograms: exponential (Histogram), equal-width
// (LinearHistogram), boolean (BooleanHistogram) and caller-given
// (CustomHistogram) buckets. Samples are clamped to [0, kSampleType_MAX - 1]
// and counted in their bucket; the counts live in two sample vectors over
// one shared BucketRanges.
#ifndef BASE_METRICS_HISTOGRAM_H_
#define BASE_METRICS_HISTOGRAM_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "base/metrics/bucket_ranges.h"
#include "base/metrics/histogram_base.h"
#include "base/metrics/sample_vector.h"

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
  static HistogramBase* FactoryTimeGet(std::string_view name, TimeDelta minimum,
                                       TimeDelta maximum, size_t bucket_count,
                                       int32_t flags);

  // A histogram of a bucketed kind over the given containers, for the
  // persistent store, which keeps the containers' memory; null for any
  // other kind. The name must outlive the histogram and `ranges` be
  // canonical.
  static std::unique_ptr<HistogramBase>
  CreateWithSamples(HistogramType type, std::string_view name,
                    const BucketRanges* ranges,
                    std::unique_ptr<SampleVectorBase> unlogged,
                    std::unique_ptr<SampleVectorBase> logged);

  // The exponential layout of (minimum, maximum, bucket count).
  static void InitializeBucketRanges(Sample minimum, Sample maximum,
                                     BucketRanges* ranges);

  ~Histogram() override;

  uint64_t name_hash() const override;
  HistogramType GetHistogramType() const override;
  bool HasConstructionArguments(Sample minimum, Sample maximum,
                                size_t bucket_count) const override;
  void AddCount(Sample value, int count) override;
  void AddSamples(const HistogramSamples& samples) override;
  bool AddSamplesFromPickle(PickleIterator* iterator) override;
  uint32_t FindCorruption(const HistogramSamples& samples) const override;
  std::unique_ptr<HistogramSamples> SnapshotSamples() const override;
  std::unique_ptr<HistogramSamples> SnapshotUnloggedSamples() const override;
  void MarkSamplesAsLogged(const HistogramSamples& samples) override;
  std::unique_ptr<HistogramSamples> SnapshotDelta() override;
  std::unique_ptr<HistogramSamples> SnapshotFinalDelta() const override;
  Value::Dict GetParameters() const override;

  // Boundary 1 and boundary BucketCount() - 1; -1 below two buckets.
  Sample DeclaredMin() const;
  Sample DeclaredMax() const;
  // Boundary i; an index past the boundaries stops the process.
  virtual Sample Range(size_t i) const;
  virtual size_t BucketCount() const;
  const BucketRanges* bucket_ranges() const { return ranges_; }

 protected:
  Histogram(std::string_view name, const BucketRanges* ranges,
            std::unique_ptr<SampleVectorBase> unlogged,
            std::unique_ptr<SampleVectorBase> logged);

  // The argument checks and repairs shared by the exponential and linear
  // factories, then lookup or creation.
  static HistogramBase* FactoryGetInternal(std::string_view name,
                                           Sample minimum, Sample maximum,
                                           size_t bucket_count, int32_t flags,
                                           HistogramType type);

  void SerializeInfoImpl(Pickle* pickle) const override;

 private:
  const BucketRanges* const ranges_;  // canonical, owned by the recorder
  const std::unique_ptr<SampleVectorBase> unlogged_;
  const std::unique_ptr<SampleVectorBase> logged_;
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

// Buckets at boundaries the caller chose. Only the persistent store makes
// them, from the boundaries a record keeps.
class CustomHistogram : public Histogram {
 public:
  // The boundaries plus 0 and kSampleType_MAX, sorted, without duplicates.
  static std::unique_ptr<BucketRanges>
  CreateRanges(const std::vector<Sample>& custom_ranges);

  HistogramType GetHistogramType() const override;

 protected:
  // The layout's inner boundaries follow the common fields.
  void SerializeInfoImpl(Pickle* pickle) const override;

 private:
  friend class Histogram;
  using Histogram::Histogram;
};

}  // namespace base

#endif  // BASE_METRICS_HISTOGRAM_H_
