// Bucket-count containers of the bucketed histogram kinds. A vector starts
// with its samples in the packed single sample of its metadata and mounts a
// counts array only when a second bucket (or a count that does not pack) is
// recorded.
#ifndef BASE_METRICS_SAMPLE_VECTOR_H_
#define BASE_METRICS_SAMPLE_VECTOR_H_

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "base/metrics/bucket_ranges.h"
#include "base/metrics/histogram_samples.h"
#include "base/metrics/persistent_memory_allocator.h"

namespace base {

class SampleVectorBase : public HistogramSamples {
 public:
  // `ranges` is shared and not owned; it must hold at least 2 boundaries.
  SampleVectorBase(uint64_t id, Metadata* meta, const BucketRanges* ranges);
  ~SampleVectorBase() override;

  // `value` must lie within [first boundary, last boundary).
  void Accumulate(Sample value, Count count) override;
  Count GetCount(Sample value) const override;
  Count TotalCount() const override;
  std::unique_ptr<SampleCountIterator> Iterator() const override;
  std::unique_ptr<SampleCountIterator> ExtractingIterator() override;
  bool IsDefinitelyEmpty() const override;

  Count GetCountAtIndex(size_t bucket_index) const;
  const BucketRanges* bucket_ranges() const { return ranges_; }
  size_t counts_size() const { return counts_size_; }
  // Whether the counts array has been mounted.
  bool has_counts() const { return counts() != nullptr; }

 protected:
  bool AddSubtractImpl(SampleCountIterator* iterator, Operator op) override;

  virtual size_t GetBucketIndex(Sample value) const;
  // Attaches counts that exist already (a persistent record's); true when
  // counts are mounted afterwards.
  virtual bool MountExistingCountsStorage() const = 0;
  // Makes the counts array of counts_size() elements; called once, under
  // the process-wide counts lock.
  virtual std::span<std::atomic<Count>> CreateCountsStorageWhileLocked() = 0;
  // The text form, the same wherever the counts live.
  std::string GetAsciiHeader(std::string_view name,
                             int32_t flags) const override;
  std::string GetAsciiBody() const override;

  std::atomic<Count>* counts() const {
    return counts_.load(std::memory_order_acquire);
  }
  // Publishes the counts array; for mounting from const readers too.
  void set_counts(std::atomic<Count>* counts) const {
    counts_.store(counts, std::memory_order_release);
  }

 private:
  void MountCountsStorageAndMoveSingleSample();
  void MoveSingleSampleToCounts();

  const BucketRanges* const ranges_;
  const size_t counts_size_;
  mutable std::atomic<std::atomic<Count>*> counts_{nullptr};
};

// The heap form.
class SampleVector : public SampleVectorBase {
 public:
  SampleVector(uint64_t id, const BucketRanges* ranges);
  ~SampleVector() override;

 protected:
  bool MountExistingCountsStorage() const override;
  std::span<std::atomic<Count>> CreateCountsStorageWhileLocked() override;

 private:
  std::unique_ptr<std::atomic<Count>[]> storage_;
};

// The form inside a persistent histogram record: the metadata lives in the
// record and the counts in a counts record made when first needed, so a
// histogram that never leaves its single sample costs no counts.
class PersistentSampleVector : public SampleVectorBase {
 public:
  // `name` (for reports) and `meta` outlive the vector. A record whose
  // single sample is disabled must have its counts already; they are
  // mounted at once.
  PersistentSampleVector(
      std::string_view name, uint64_t id, const BucketRanges* ranges,
      Metadata* meta, const PersistentMemoryAllocator::DeferredBlock& counts);
  ~PersistentSampleVector() override;

 protected:
  bool MountExistingCountsStorage() const override;
  // The counts record, made when absent; heap counts (not persisted) when
  // the segment is full.
  std::span<std::atomic<Count>> CreateCountsStorageWhileLocked() override;

 private:
  const std::string_view name_;
  const PersistentMemoryAllocator::DeferredBlock counts_data_;
  // The counts when the segment had no room for them; freed with the vector.
  std::unique_ptr<std::atomic<Count>[]> heap_counts_;
};

// The buckets of a counts array with a non-zero count, in bucket order.
class SampleVectorIterator : public SampleCountIterator {
 public:
  // An extracting iterator empties each bucket as it reads it.
  SampleVectorIterator(std::atomic<Count>* counts, size_t counts_size,
                       const BucketRanges* ranges, bool extracting);
  bool Done() const override;
  void Next() override;
  void Get(Sample* minimum, int64_t* maximum, Count* count) override;
  bool GetBucketIndex(size_t* index) const override;

 private:
  void SkipEmptyBuckets();

  std::atomic<Count>* const counts_;
  const size_t counts_size_;
  const BucketRanges* const ranges_;
  const bool extracting_;
  size_t index_ = 0;
};

}  // namespace base

#endif  // BASE_METRICS_SAMPLE_VECTOR_H_
