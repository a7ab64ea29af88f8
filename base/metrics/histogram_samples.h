// The sample store of a histogram: counts per bucket (or per value) with a
// 24-byte metadata block that keeps the sum, a redundant total count and,
// for bucket vectors, a packed single sample. The metadata block is laid
// out the same on the heap and inside persistent histogram records.
#ifndef BASE_METRICS_HISTOGRAM_SAMPLES_H_
#define BASE_METRICS_HISTOGRAM_SAMPLES_H_

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/values.h"

namespace base {

class Pickle;
class PickleIterator;

// Reads the entries of a sample container: buckets [minimum, maximum) with
// a non-zero count.
class SampleCountIterator {
 public:
  using Sample = int32_t;
  using Count = int32_t;

  virtual ~SampleCountIterator();

  virtual bool Done() const = 0;
  virtual void Next() = 0;
  // The current entry. Extracting iterators empty the entry as they read it.
  virtual void Get(Sample* minimum, int64_t* maximum, Count* count) = 0;
  // The bucket index of the current entry, when the iterator knows it.
  virtual bool GetBucketIndex(size_t* index) const;
};

// One bucket and its count packed into 32 bits: bits 0-15 the bucket index,
// bits 16-31 the count. Lets a bucket vector whose samples all fall into one
// bucket live without a counts array. The word 0xFFFFFFFF disables it for
// good: the container uses its counts array from then on.
class AtomicSingleSample {
 public:
  using Count = int32_t;

  static constexpr uint32_t kDisabled = 0xFFFFFFFF;

  struct Value {
    uint16_t bucket = 0;
    uint16_t count = 0;
  };

  constexpr AtomicSingleSample() = default;

  // The sample; a disabled one reads as empty.
  Value Load() const;
  // Replaces the word by `disable` ? disabled : empty, unless it is
  // disabled already; returns the old sample (empty when it was disabled).
  Value Extract(bool disable);
  // Adds `count` samples of `bucket`; false, with nothing changed, when the
  // result does not fit the packed form or another bucket is held.
  bool Accumulate(size_t bucket, Count count);
  bool IsDisabled() const;
  uint32_t word() const { return word_.load(std::memory_order_relaxed); }

 private:
  std::atomic<uint32_t> word_{0};
};

class HistogramSamples {
 public:
  using Sample = int32_t;
  using Count = int32_t;

  // 24 bytes; all zeros when fresh.
  struct Metadata {
    uint64_t id = 0;
    std::atomic<int64_t> sum{0};
    std::atomic<int32_t> redundant_count{0};
    AtomicSingleSample single_sample;
  };

  enum Operator { ADD, SUBTRACT };

  // With `meta` null, a zeroed block is allocated and owned. A block whose
  // id is 0 takes `id`; a non-zero id is kept as found.
  HistogramSamples(uint64_t id, Metadata* meta);
  HistogramSamples(const HistogramSamples&) = delete;
  HistogramSamples& operator=(const HistogramSamples&) = delete;
  virtual ~HistogramSamples();

  virtual void Accumulate(Sample value, Count count) = 0;
  // The count of the value's bucket.
  virtual Count GetCount(Sample value) const = 0;
  // The sum of the bucket counts (wrapping), which may differ from
  // redundant_count() while other threads record.
  virtual Count TotalCount() const = 0;
  virtual std::unique_ptr<SampleCountIterator> Iterator() const = 0;
  virtual std::unique_ptr<SampleCountIterator> ExtractingIterator() = 0;
  // True only when the container surely holds nothing.
  virtual bool IsDefinitelyEmpty() const;

  void Add(const HistogramSamples& other);
  void Subtract(const HistogramSamples& other);
  // Moves everything `other` holds into this container.
  void Extract(HistogramSamples& other);
  // Adds the pickle form written by Serialize; false when an entry does not
  // fit (the entries before it stay added) or the header is missing.
  bool AddFromPickle(PickleIterator* iterator);
  // Sum, redundant count, then (minimum, maximum, count) per entry.
  void Serialize(Pickle* pickle) const;

  // "name", "header" and "body" as text.
  Value::Dict ToGraphDict(std::string_view name, int32_t flags) const;

  uint64_t id() const { return meta_->id; }
  int64_t sum() const { return meta_->sum.load(std::memory_order_relaxed); }
  Count redundant_count() const {
    return meta_->redundant_count.load(std::memory_order_relaxed);
  }
  const Metadata* meta() const { return meta_; }

  // Reports a bucket count that crossed the sign boundary.
  void RecordNegativeSample(int reason, Count increment);

 protected:
  // Merges the iterator's entries (sum and redundant count aside); false
  // at the first entry that does not fit.
  virtual bool AddSubtractImpl(SampleCountIterator* iterator, Operator op) = 0;
  virtual std::string GetAsciiHeader(std::string_view name,
                                     int32_t flags) const;
  virtual std::string GetAsciiBody() const;

  void IncreaseSumAndCount(int64_t sum, Count count);
  Metadata* writable_meta() { return meta_; }

  // The pieces of the text form.
  static void WriteAsciiBucketGraph(double x_count, int line_length,
                                    std::string* output);
  static void WriteAsciiBucketValue(Count current, double scaled_sum,
                                    std::string* output);
  static double ScaleFor(Count largest_count);
  [[gnu::format(printf, 2, 3)]] static void
  AppendFormatted(std::string* output, const char* format, ...);

 private:
  std::unique_ptr<Metadata> owned_meta_;
  Metadata* meta_;
};

// The iterator over a packed single sample.
class SingleSampleIterator : public SampleCountIterator {
 public:
  SingleSampleIterator(Sample minimum, int64_t maximum, Count count,
                       size_t bucket_index);
  bool Done() const override;
  void Next() override;
  void Get(Sample* minimum, int64_t* maximum, Count* count) override;
  bool GetBucketIndex(size_t* index) const override;

 private:
  const Sample minimum_;
  const int64_t maximum_;
  Count count_;
  const size_t bucket_index_;
};

// An iterator without entries.
class EmptySampleCountIterator : public SampleCountIterator {
 public:
  bool Done() const override { return true; }
  void Next() override {}
  void Get(Sample* minimum, int64_t* maximum, Count* count) override;
};

}  // namespace base

#endif  // BASE_METRICS_HISTOGRAM_SAMPLES_H_
