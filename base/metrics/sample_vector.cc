/*
 * Implements the bucketed sample containers. SampleVectorBase maps a value to its bucket and keeps
 * counts either in the packed single sample of its metadata or, once mounted, in an array of
 * atomic counts. Accumulate and AddSubtractImpl mount the array, under one process-wide lock, when
 * packing is refused, and then move the packed sample into it. Readers check the single sample
 * first and otherwise try to attach existing counts through MountExistingCountsStorage.
 * SampleVector allocates its array on the heap, PersistentSampleVector takes a block of the
 * persistent segment with a heap fallback, and SampleVectorIterator walks an array, zeroing
 * buckets when extracting.
 */
#include "base/metrics/sample_vector.h"

#include <algorithm>
#include <string>

#include "base/check.h"
#include "base/check_op.h"
#include "base/debug/crash_logging.h"
#include "base/debug/dump_without_crashing.h"
#include "base/location.h"
#include "base/metrics/histogram.h"
#include "base/synchronization/lock.h"

namespace base {

namespace {

// Serialises the mounting of counts arrays across every vector: mounting
// is rare, and one lock keeps vectors small.
constinit Lock g_counts_lock;

// The reason RecordNegativeSample reports for a bucket count that crossed
// the signed 32-bit limit.
constexpr int kBucketCountOverflow = 8;

using Count = HistogramSamples::Count;

// Returns the count from before the addition; Accumulate uses it to see whether this add crossed
// the signed limit.
Count AddCount(std::atomic<Count>& cell, Count count) {
  // Counts wrap; the wrap is reported, not prevented.
  const uint32_t old =
      static_cast<uint32_t>(cell.fetch_add(count, std::memory_order_relaxed));
  return static_cast<Count>(old);
}

// The count to add for a subtraction; the most negative count stays as it
// is, as wrapping arithmetic would leave it.
Count Negate(Count count) {
  // e.g. 5 gives 0xFFFFFFFB, which reads back as -5.
  return static_cast<Count>(0u - static_cast<uint32_t>(count));
}

}  // namespace

SampleVectorBase::SampleVectorBase(uint64_t id, Metadata* meta,
                                   const BucketRanges* ranges)
    : HistogramSamples(id, meta), ranges_(ranges),
      counts_size_(ranges->bucket_count()) {
  // Bucket lookups read boundaries up to range(counts_size_), the exclusive upper end of the last
  // bucket.
  CHECK_GE(ranges->size(), 2u);
}

SampleVectorBase::~SampleVectorBase() = default;

size_t SampleVectorBase::GetBucketIndex(Sample value) const {
  const size_t n = counts_size_;
  // An exact linear layout (0, 1, 2, ...) needs no search.
  if (ranges_->range(n - 1) == static_cast<Sample>(n - 1)) {
    // A negative value would otherwise convert to a huge index; values below 1 fold into bucket 0.
    if (value < 1) return 0;
    // Values past the last exact boundary fold into the last bucket; e.g. 12 goes to index 9.
    if (value > ranges_->range(n - 1)) return n - 1;
    return static_cast<size_t>(value);
  }
  // Outside the linear layout, an out-of-range value aborts instead of being clamped.
  CHECK_GE(value, ranges_->range(0));
  CHECK_LT(value, ranges_->range(n));
  size_t low = 0;
  size_t high = n;  // b[low] <= value < b[high]
  // Halves the interval while keeping b[low] <= value < b[high]. With boundaries 0, 1, 5, 10 (n =
  // 3) and value 7: middle 1 gives low 1, and middle 2 (5 <= 7) gives low 2. The interval is then
  // one wide, so the index is 2.
  while (high - low > 1) {
    const size_t middle = low + (high - low) / 2;
    if (ranges_->range(middle) <= value)
      low = middle;
    else
      high = middle;
  }
  return low;
}

void SampleVectorBase::Accumulate(Sample value, Count count) {
  CHECK_GE(value, ranges_->range(0));
  CHECK_LT(value, ranges_->range(counts_size_));
  const size_t index = GetBucketIndex(value);

  // Before any array exists, the sample is offered to the packed single sample. Packing refuses a
  // second bucket, a count that does not fit, or a disabled word.
  if (!counts()) {
    if (writable_meta()->single_sample.Accumulate(index, count)) {
      IncreaseSumAndCount(int64_t{value} * count, count);
      // Another thread may have mounted the counts meanwhile and missed
      // this sample; move it over.
      if (counts()) MoveSingleSampleToCounts();
      return;
    }
    // Packing was refused: mount the array, move the packed sample into it, then count this sample
    // in the array below.
    MountCountsStorageAndMoveSingleSample();
  }

  const Count old = AddCount(counts()[index], count);
  IncreaseSumAndCount(int64_t{value} * count, count);
  // The new value is recomputed from this add's own fetch_add result, so the check sees exactly
  // this add's transition. Only a positive add that flips the sign is reported: INT_MAX + 1 to
  // INT_MIN reports once, and a later +1 from INT_MIN stays negative and reports nothing.
  const Count updated = static_cast<Count>(static_cast<uint32_t>(old) +
                                           static_cast<uint32_t>(count));
  if (count > 0 && (old >= 0) != (updated >= 0))
    RecordNegativeSample(kBucketCountOverflow, count);
}

Count SampleVectorBase::GetCount(Sample value) const {
  return GetCountAtIndex(GetBucketIndex(value));
}

Count SampleVectorBase::GetCountAtIndex(size_t bucket_index) const {
  CHECK_LT(bucket_index, counts_size_);
  const AtomicSingleSample::Value single = meta()->single_sample.Load();
  // While the single sample holds a count it is the whole histogram, so every other bucket reads
  // 0.
  if (single.count != 0)
    return single.bucket == bucket_index ? single.count : 0;
  // Counts that exist but are not yet attached (for a persistent vector, its counts record) are
  // attached on the first read.
  if (counts() || MountExistingCountsStorage())
    return counts()[bucket_index].load(std::memory_order_relaxed);
  return 0;
}

Count SampleVectorBase::TotalCount() const {
  const AtomicSingleSample::Value single = meta()->single_sample.Load();
  if (single.count != 0) return single.count;
  if (!counts() && !MountExistingCountsStorage()) return 0;
  // Summed in uint32_t so that the total wraps like the individual counts.
  uint32_t total = 0;
  for (size_t i = 0; i < counts_size_; ++i)
    total += static_cast<uint32_t>(counts()[i].load(std::memory_order_relaxed));
  return static_cast<Count>(total);
}

std::unique_ptr<SampleCountIterator> SampleVectorBase::Iterator() const {
  const AtomicSingleSample::Value single = meta()->single_sample.Load();
  if (single.count != 0) {
    // A packed bucket index outside this vector's buckets is treated as no samples.
    if (single.bucket >= counts_size_)
      return std::make_unique<EmptySampleCountIterator>();
    return std::make_unique<SingleSampleIterator>(
        ranges_->range(single.bucket), ranges_->range(single.bucket + 1u),
        single.count, single.bucket);
  }
  if (counts() || MountExistingCountsStorage()) {
    return std::make_unique<SampleVectorIterator>(counts(), counts_size_,
                                                  ranges_, false);
  }
  return std::make_unique<EmptySampleCountIterator>();
}

std::unique_ptr<SampleCountIterator> SampleVectorBase::ExtractingIterator() {
  // Emptied, not disabled: the vector may still use the packed form.
  const AtomicSingleSample::Value single =
      writable_meta()->single_sample.Extract(/*disable=*/false);
  if (single.count != 0) {
    if (single.bucket >= counts_size_)
      return std::make_unique<EmptySampleCountIterator>();
    return std::make_unique<SingleSampleIterator>(
        ranges_->range(single.bucket), ranges_->range(single.bucket + 1u),
        single.count, single.bucket);
  }
  if (counts() || MountExistingCountsStorage()) {
    // Each bucket is zeroed as it is read, so the array stays mounted but empty afterwards.
    return std::make_unique<SampleVectorIterator>(counts(), counts_size_,
                                                  ranges_, true);
  }
  return std::make_unique<EmptySampleCountIterator>();
}

bool SampleVectorBase::IsDefinitelyEmpty() const {
  const AtomicSingleSample& single = meta()->single_sample;
  // A disabled single sample means the counts are mounted and may hold samples, so emptiness is
  // proven only by an enabled, empty word together with an empty sum and count.
  return HistogramSamples::IsDefinitelyEmpty() && !single.IsDisabled() &&
         single.Load().count == 0;
}

bool SampleVectorBase::AddSubtractImpl(SampleCountIterator* iterator,
                                       Operator op) {
  // An empty source leaves the vector as it is, without mounting counts.
  if (iterator->Done()) return true;

  // The destination of the current entry, or none when it is not one of
  // this vector's buckets.
  auto destination = [&](size_t* index, Count* count) {
    Sample minimum;
    int64_t maximum;
    iterator->Get(&minimum, &maximum, count);
    // A source that reports its bucket index skips the search. Other sources are located by their
    // minimum, and a minimum out of range is rejected before GetBucketIndex could abort on it.
    if (!iterator->GetBucketIndex(index)) {
      if (minimum < ranges_->range(0) ||
          minimum >= ranges_->range(counts_size_)) {
        return false;
      }
      *index = GetBucketIndex(minimum);
    }
    // The entry must match a bucket exactly: an entry [5,7) against a bucket [5,6) finds index 5
    // but fails the maximum check, which ends the merge.
    return *index < counts_size_ && minimum == ranges_->range(*index) &&
           maximum == ranges_->range(*index + 1);
  };

  size_t index;
  Count count;
  if (!destination(&index, &count)) return false;
  iterator->Next();
  const Count signed_count = op == ADD ? count : Negate(count);

  if (!counts()) {
    // Only a source with exactly one entry can be packed. With more entries, or when packing is
    // refused, the array is mounted and the loop below adds every entry.
    if (iterator->Done() &&
        writable_meta()->single_sample.Accumulate(index, signed_count)) {
      // As in Accumulate, a mount by another thread in the meantime would miss this packed sample,
      // so it is moved over.
      if (counts()) MoveSingleSampleToCounts();
      return true;
    }
    MountCountsStorageAndMoveSingleSample();
  }

  Count next_count = signed_count;
  while (true) {
    // Each bucket is added before the next entry is checked, so on a mismatch the entries before
    // it stay merged.
    AddCount(counts()[index], next_count);
    if (iterator->Done()) return true;
    if (!destination(&index, &count)) return false;
    iterator->Next();
    next_count = op == ADD ? count : Negate(count);
  }
}

// The unlocked test skips the lock once an array is mounted. The locked test stops two racing
// callers from both creating storage, so CreateCountsStorageWhileLocked runs once per vector.
void SampleVectorBase::MountCountsStorageAndMoveSingleSample() {
  if (!counts()) {
    AutoLock hold(g_counts_lock);
    if (!counts()) {
      std::span<std::atomic<Count>> storage = CreateCountsStorageWhileLocked();
      CHECK_EQ(storage.size(), counts_size_);
      set_counts(storage.data());
    }
  }
  // Runs even when another thread did the mount, so whoever gets here drains the packed sample.
  MoveSingleSampleToCounts();
}

void SampleVectorBase::MoveSingleSampleToCounts() {
  // Taking the count out and disabling the word in one call means later packing is refused and
  // samples go to the array.
  const AtomicSingleSample::Value single =
      writable_meta()->single_sample.Extract(/*disable=*/true);
  // The sum and redundant count hold the sample already.
  if (single.count != 0 && single.bucket < counts_size_)
    AddCount(counts()[single.bucket], single.count);
}

SampleVector::SampleVector(uint64_t id, const BucketRanges* ranges)
    : SampleVectorBase(id, nullptr, ranges) {}

SampleVector::~SampleVector() = default;

bool SampleVector::MountExistingCountsStorage() const {
  return counts() != nullptr;
}

std::span<std::atomic<Count>> SampleVector::CreateCountsStorageWhileLocked() {
  // The trailing () value-initialises every counter to 0.
  storage_.reset(new std::atomic<Count>[counts_size()]());
  return {storage_.get(), counts_size()};
}

std::string SampleVectorBase::GetAsciiHeader(std::string_view name,
                                             int32_t flags) const {
  const Count total = TotalCount();
  std::string output = "Histogram: ";
  output.append(name);
  output += " recorded " + std::to_string(total) + " samples";
  if (total != 0) {
    // The mean is computed in float and widened for the format; e.g. sum 550 over 101 samples
    // prints "mean = 5.4".
    const float mean = static_cast<float>(sum()) / static_cast<float>(total);
    AppendFormatted(&output, ", mean = %.1f", static_cast<double>(mean));
  }
  if (flags) AppendFormatted(&output, " (flags = 0x%x)", flags);
  return output;
}

std::string SampleVectorBase::GetAsciiBody() const {
  const size_t n = counts_size();
  // Each bucket is read once into this local copy, and every line below uses the copy.
  std::vector<Count> counts(n);
  Count largest = 0;
  for (size_t i = 0; i < n; ++i) {
    counts[i] = GetCountAtIndex(i);
    largest = std::max(largest, counts[i]);
  }
  const Count total = TotalCount();
  const double scale = ScaleFor(largest);

  // The label width is the longest boundary text of a non-empty bucket plus one, plus one more for
  // spacing; e.g. boundaries up to 95 give a width of 4.
  size_t widest = 1;
  for (size_t i = 0; i < n; ++i) {
    if (counts[i] != 0) {
      widest = std::max(widest,
                        std::to_string(bucket_ranges()->range(i)).size() + 1);
    }
  }
  const size_t width = widest + 1;

  std::string output;
  int64_t past = 0;
  int64_t remaining = total;
  for (size_t i = 0; i < n; ++i) {
    remaining -= counts[i];
    std::string label = std::to_string(bucket_ranges()->range(i));
    if (label.size() < width) label.resize(width, ' ');
    output += label;
    // A run starts at an empty bucket followed by another empty one. The run's first boundary is
    // printed, and i moves to the run's last empty bucket.
    if (counts[i] == 0 && i < n - 1 && counts[i + 1] == 0) {
      // A run of empty buckets prints as one line.
      while (i < n - 1 && counts[i + 1] == 0) ++i;
      output += "... \n";
      continue;
    }
    WriteAsciiBucketGraph(counts[i] * scale, 72, &output);
    // past + counts[i] + remaining adds up to the total, so scaled_sum is one percent of it and
    // past / scaled_sum is the share below this bucket; e.g. a total of 200 with 50 before gives
    // {25.0%}.
    const double scaled_sum =
        static_cast<double>(past + counts[i] + remaining) / 100.0;
    WriteAsciiBucketValue(counts[i], scaled_sum, &output);
    if (i > 0) AppendFormatted(&output, " {%3.1f%%}", past / scaled_sum);
    output += '\n';
    past += counts[i];
  }
  return output;
}

PersistentSampleVector::PersistentSampleVector(
    std::string_view name, uint64_t id, const BucketRanges* ranges,
    Metadata* meta, const PersistentMemoryAllocator::DeferredBlock& counts)
    : SampleVectorBase(id, meta, ranges), name_(name), counts_data_(counts) {
  // While the single sample is enabled the counts are mounted when first
  // needed; a disabled one means they exist already.
  if (!meta->single_sample.IsDisabled()) return;

  enum MountResult { kMounted = 0, kNoReference = 1, kUnreadable = 2 };
  MountResult result = kNoReference;
  // A zero reference means no counts record exists, so the result stays kNoReference.
  if (counts_data_.reference() != 0) {
    const std::span<uint8_t> block = counts_data_.Get();
    // A block smaller than one count is treated as unreadable.
    if (block.size() >= sizeof(Count)) {
      // A readable block must hold every bucket; a shorter one aborts.
      CHECK_GE(block.size() / sizeof(Count), counts_size());
      set_counts(reinterpret_cast<std::atomic<Count>*>(block.data()));
      result = kMounted;
    } else {
      result = kUnreadable;
    }
  }
  // Not a function-local static: creating the histogram may import a
  // record whose vector comes back here on this thread.
  static std::atomic<HistogramBase*> result_histogram{nullptr};
  // The histogram is looked up once and then cached. The release store publishes the pointer to
  // threads that load it with acquire.
  HistogramBase* histogram = result_histogram.load(std::memory_order_acquire);
  if (!histogram) {
    histogram = LinearHistogram::FactoryGet(
        "UMA.PersistentHistograms.MountExistingCountsStorageResult", 1, 2, 3,
        HistogramBase::kTargetedFlag);
    result_histogram.store(histogram, std::memory_order_release);
  }
  histogram->Add(result);
  // An unreadable block is reported with the histogram's name and the counts reference as crash
  // keys, without stopping the process. The scoped keys are cleared when the block ends.
  if (result == kUnreadable) {
    static debug::CrashKey* const name_key =
        debug::AllocateCrashKey("PSV-name", debug::CrashKeySize::Size64);
    static debug::CrashKey* const ref_key =
        debug::AllocateCrashKey("PSV-counts_ref", debug::CrashKeySize::Size32);
    debug::ScopedCrashKey name_scope(name_key, name_);
    debug::ScopedCrashKey ref_scope(ref_key,
                                    std::to_string(counts_data_.reference()));
    static constinit char site = 0;
    debug::DumpWithoutCrashing(
        Location::CreateForTesting("PersistentSampleVector",
                                   "../../base/metrics/sample_vector.cc", 640,
                                   &site),
        Days(1));
  }
}

PersistentSampleVector::~PersistentSampleVector() = default;

bool PersistentSampleVector::MountExistingCountsStorage() const {
  // Without a reference there is nothing to attach, and the vector stays on its single sample.
  if (counts_data_.reference() == 0) return false;
  const std::span<uint8_t> block = counts_data_.Get();
  if (block.size() < sizeof(Count)) return false;
  CHECK_GE(block.size() / sizeof(Count), counts_size());
  // set_counts is const, so this const reader can publish the array.
  set_counts(reinterpret_cast<std::atomic<Count>*>(block.data()));
  return true;
}

std::span<std::atomic<Count>>
PersistentSampleVector::CreateCountsStorageWhileLocked() {
  // A block smaller than one count means no counts record could be had.
  const std::span<uint8_t> block = counts_data_.Get();
  if (block.size() >= sizeof(Count)) {
    CHECK_GE(block.size() / sizeof(Count), counts_size());
    return {reinterpret_cast<std::atomic<Count>*>(block.data()), counts_size()};
  }
  // The segment is full: count on the heap, unpersisted, for good.
  heap_counts_ = std::make_unique<std::atomic<Count>[]>(counts_size());
  return {heap_counts_.get(), counts_size()};
}

SampleVectorIterator::SampleVectorIterator(std::atomic<Count>* counts,
                                           size_t counts_size,
                                           const BucketRanges* ranges,
                                           bool extracting)
    : counts_(counts), counts_size_(counts_size), ranges_(ranges),
      extracting_(extracting) {
  // Positions on the first non-empty bucket, so Done is accurate before the first Next.
  SkipEmptyBuckets();
}

bool SampleVectorIterator::Done() const { return index_ >= counts_size_; }

void SampleVectorIterator::Next() {
  CHECK(!Done());
  ++index_;
  SkipEmptyBuckets();
}

// When extracting, the read is an exchange, so a count added concurrently is either returned here
// or left in the bucket.
void SampleVectorIterator::Get(Sample* minimum, int64_t* maximum,
                               Count* count) {
  CHECK(!Done());
  *minimum = ranges_->range(index_);
  *maximum = ranges_->range(index_ + 1);
  *count = extracting_ ? counts_[index_].exchange(0, std::memory_order_relaxed)
                       : counts_[index_].load(std::memory_order_relaxed);
}

// The index is always a bucket of the array being walked, so a receiving vector can skip the value
// search.
bool SampleVectorIterator::GetBucketIndex(size_t* index) const {
  CHECK(!Done());
  *index = index_;
  return true;
}

void SampleVectorIterator::SkipEmptyBuckets() {
  // A bucket that gains a count after being skipped keeps it until the next walk.
  while (index_ < counts_size_ &&
         counts_[index_].load(std::memory_order_relaxed) == 0) {
    ++index_;
  }
}

}  // namespace base
