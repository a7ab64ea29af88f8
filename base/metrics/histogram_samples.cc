/*
 * Implements the machinery shared by sample containers: the 32-bit packed single sample with
 * lock-free compare-and-swap updates, the metadata totals (sum and redundant count), merging and
 * text rendering. Every merge adjusts the two totals here and then passes a SampleCountIterator to
 * the container's AddSubtractImpl for the per-entry work. A merge can come from another container
 * directly (Add, Subtract), by draining it (Extract) or from the pickle form. Serialize writes
 * that pickle form, and AddFromPickle reads it back through PickleSampleIterator. The text form is
 * built in two passes over the entries: one to size the label column and the bar scale, one to
 * print.
 */
#include "base/metrics/histogram_samples.h"

#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <limits>

#include "base/check.h"
#include "base/metrics/histogram.h"
#include "base/metrics/histogram_functions.h"
#include "base/pickle.h"

namespace base {

// The four fields take 8, 8, 4 and 4 bytes with no padding, so any change to Metadata changes the
// stored layout.
static_assert(sizeof(HistogramSamples::Metadata) == 24,
              "the metadata block is part of the persistent record format");

namespace {

constexpr uint32_t kBucketMask = 0xFFFF;
constexpr int kCountShift = 16;

// The count goes in the high 16 bits and the bucket in the low 16. For example, bucket 3 with
// count 2 packs to 0x00020003.
uint32_t Pack(uint32_t bucket, uint32_t count) {
  return (count << kCountShift) | bucket;
}

AtomicSingleSample::Value Unpack(uint32_t word) {
  // The disabled word would otherwise unpack as bucket 0xFFFF with count 0xFFFF.
  if (word == AtomicSingleSample::kDisabled) return {};
  return {static_cast<uint16_t>(word & kBucketMask),
          static_cast<uint16_t>(word >> kCountShift)};
}

// Entries read back from the pickle form.
class PickleSampleIterator : public SampleCountIterator {
 public:
  explicit PickleSampleIterator(PickleIterator* iterator)
      : iterator_(iterator) {
    // Reads the first entry at once, so Done() is correct before any Next(). An empty or truncated
    // pickle starts as done.
    Next();
  }
  bool Done() const override { return done_; }
  void Next() override {
    // The fields are read in Serialize's order. Any short read ends the iteration, so a trailing
    // partial entry is never returned.
    done_ = !(iterator_->ReadInt(&minimum_) &&
              iterator_->ReadInt64(&maximum_) && iterator_->ReadInt(&count_));
  }
  void Get(Sample* minimum, int64_t* maximum, Count* count) override {
    CHECK(!Done());
    *minimum = minimum_;
    *maximum = maximum_;
    *count = count_;
  }

 private:
  PickleIterator* const iterator_;
  bool done_ = false;
  Sample minimum_ = 0;
  int64_t maximum_ = 0;
  Count count_ = 0;
};

}  // namespace

SampleCountIterator::~SampleCountIterator() = default;

// By default no index is known; SingleSampleIterator overrides this.
bool SampleCountIterator::GetBucketIndex(size_t*) const { return false; }

AtomicSingleSample::Value AtomicSingleSample::Load() const {
  return Unpack(word_.load(std::memory_order_relaxed));
}

AtomicSingleSample::Value AtomicSingleSample::Extract(bool disable) {
  const uint32_t replacement = disable ? kDisabled : 0;
  uint32_t old = word_.load(std::memory_order_relaxed);
  // The loop retries only when the word changed between the load and the exchange. A disabled word
  // is never replaced, so disabling is permanent.
  do {
    if (old == kDisabled) return {};
  } while (!word_.compare_exchange_weak(
      old, replacement, std::memory_order_acq_rel, std::memory_order_relaxed));
  // The value seen just before the swap, so a concurrent Accumulate lands either in this result or
  // in the new word.
  return Unpack(old);
}

bool AtomicSingleSample::Accumulate(size_t bucket, Count count) {
  // A zero count fits any state, even a disabled one, and changes nothing.
  if (count == 0) return true;
  // The bucket and the count's magnitude must each fit 16 bits, or the packed form cannot hold
  // them.
  if (bucket > kBucketMask) return false;
  if (count > 0xFFFF || count < -0xFFFF) return false;
  uint32_t old = word_.load(std::memory_order_relaxed);
  uint32_t updated;
  // On a failed or spurious exchange, `old` is reloaded and every check below runs again on the
  // fresh word.
  do {
    if (old == kDisabled) return false;
    const Value value = Unpack(old);
    // Word 0 is empty and takes any bucket. Any other word takes only its own bucket, even after
    // its count drops to 0: bucket 5 with count 0 packs to 5, not 0.
    if (old != 0 && value.bucket != bucket) return false;
    const int32_t new_count = int32_t{value.count} + count;
    // A positive count must not wrap the 16 bits; a negative one must not
    // take more than is there.
    if (new_count > 0xFFFF || new_count < 0) return false;
    updated =
        Pack(static_cast<uint32_t>(bucket), static_cast<uint32_t>(new_count));
    // Only bucket 0xFFFF with count 0xFFFF packs to the disabled word. Refusing that keeps a live
    // sample from reading as disabled.
    if (updated == kDisabled) return false;
  } while (!word_.compare_exchange_weak(old, updated, std::memory_order_acq_rel,
                                        std::memory_order_relaxed));
  return true;
}

bool AtomicSingleSample::IsDisabled() const { return word() == kDisabled; }

HistogramSamples::HistogramSamples(uint64_t id, Metadata* meta) {
  // With a null block the container owns a zeroed one. A block that is passed in is used in place
  // and not owned.
  if (!meta) {
    owned_meta_ = std::make_unique<Metadata>();
    meta = owned_meta_.get();
  }
  meta_ = meta;
  if (meta_->id == 0) meta_->id = id;
}

HistogramSamples::~HistogramSamples() = default;

bool HistogramSamples::IsDefinitelyEmpty() const {
  // Reads only the two metadata totals and never the entries.
  return sum() == 0 && redundant_count() == 0;
}

void HistogramSamples::Add(const HistogramSamples& other) {
  // The totals come from `other`'s metadata, not from its entries, so any mismatch between the two
  // in `other` carries over.
  IncreaseSumAndCount(other.sum(), other.redundant_count());
  AddSubtractImpl(other.Iterator().get(), ADD);
}

void HistogramSamples::Subtract(const HistogramSamples& other) {
  // Negated totals; the container then subtracts the entries one by one.
  IncreaseSumAndCount(-other.sum(), -other.redundant_count());
  AddSubtractImpl(other.Iterator().get(), SUBTRACT);
}

void HistogramSamples::Extract(HistogramSamples& other) {
  // Each exchange with 0 empties one of `other`'s totals atomically, so each total is moved
  // exactly once.
  const int64_t sum = other.meta_->sum.exchange(0, std::memory_order_relaxed);
  const Count count =
      other.meta_->redundant_count.exchange(0, std::memory_order_relaxed);
  IncreaseSumAndCount(sum, count);
  // The extracting iterator zeroes each entry as it reads it, so `other` ends up empty apart from
  // samples recorded meanwhile.
  AddSubtractImpl(other.ExtractingIterator().get(), ADD);
}

bool HistogramSamples::AddFromPickle(PickleIterator* iterator) {
  int64_t sum;
  Count redundant_count;
  // Nothing changes when the header cannot be read.
  if (!iterator->ReadInt64(&sum) || !iterator->ReadInt(&redundant_count))
    return false;
  // The totals are applied before the entries are checked, so a later entry that does not fit
  // leaves the totals already added.
  IncreaseSumAndCount(sum, redundant_count);
  PickleSampleIterator entries(iterator);
  return AddSubtractImpl(&entries, ADD);
}

void HistogramSamples::Serialize(Pickle* pickle) const {
  // The types are int64 sum, int redundant count, then int minimum, int64 maximum and int count
  // for each entry. No entry count is written; the reader stops at the end of the data.
  pickle->WriteInt64(sum());
  pickle->WriteInt(redundant_count());
  for (auto it = Iterator(); !it->Done(); it->Next()) {
    Sample minimum;
    int64_t maximum;
    Count count;
    it->Get(&minimum, &maximum, &count);
    pickle->WriteInt(minimum);
    pickle->WriteInt64(maximum);
    pickle->WriteInt(count);
  }
}

Value::Dict HistogramSamples::ToGraphDict(std::string_view name,
                                          int32_t flags) const {
  Value::Dict dict;
  dict.Set("name", name);
  dict.Set("header", GetAsciiHeader(name, flags));
  dict.Set("body", GetAsciiBody());
  return dict;
}

void HistogramSamples::RecordNegativeSample(int reason, Count increment) {
  // Each reporting histogram is looked up once, on the first negative sample.
  static HistogramBase* const reasons = LinearHistogram::FactoryGet(
      "UMA.NegativeSamples.Reason", 1, 9, 10, HistogramBase::kTargetedFlag);
  static HistogramBase* const increments =
      Histogram::FactoryGet("UMA.NegativeSamples.Increment", 1, 1 << 30, 100,
                            HistogramBase::kTargetedFlag);
  reasons->Add(reason);
  increments->Add(increment);
  // The cast through uint32_t keeps the low 32 bits of the 64-bit id, which may read as a negative
  // sample.
  RecordSparseHistogram("UMA.NegativeSamples.Histogram",
                        static_cast<Sample>(static_cast<uint32_t>(id())));
}

std::string HistogramSamples::GetAsciiHeader(std::string_view name,
                                             int32_t flags) const {
  std::string output = "Histogram: ";
  output.append(name);
  // The count is TotalCount(), summed from the entries, not the redundant count.
  output += " recorded " + std::to_string(TotalCount()) + " samples";
  // The flags are printed only when non-zero, in hex. kTargetedFlag, for example, gives " (flags =
  // 0x1)".
  if (flags) AppendFormatted(&output, " (flags = 0x%x)", flags);
  return output;
}

std::string HistogramSamples::GetAsciiBody() const {
  // The first pass finds the largest minimum and the largest count, which set the label width and
  // the bar scale.
  Sample largest_minimum = 0;
  Count largest_count = 0;
  for (auto it = Iterator(); !it->Done(); it->Next()) {
    Sample minimum;
    int64_t maximum;
    Count count;
    it->Get(&minimum, &maximum, &count);
    if (minimum > largest_minimum) largest_minimum = minimum;
    if (count > largest_count) largest_count = count;
  }
  // The width is the digits of the largest minimum plus 2. Because the largest minimum starts at
  // 0, negatives never widen the column. With minimums -10 and 5 the width is 3, so "-10" gets no
  // padding.
  const size_t width = std::to_string(largest_minimum).size() + 2;
  // With a largest count of 144, every bar is scaled by 0.5.
  const double scale = ScaleFor(largest_count);
  // Dividing a count by this gives its percentage. For example, 2 of 3 samples gives 2 / 0.03 =
  // 66.7.
  const double scaled_sum = TotalCount() / 100.0;

  std::string output;
  for (auto it = Iterator(); !it->Done(); it->Next()) {
    Sample minimum;
    int64_t maximum;
    Count count;
    it->Get(&minimum, &maximum, &count);
    std::string label = std::to_string(minimum);
    if (label.size() < width) label.resize(width, ' ');
    output += label;
    WriteAsciiBucketGraph(count * scale, 72, &output);
    WriteAsciiBucketValue(count, scaled_sum, &output);
    output += '\n';
  }
  return output;
}

void HistogramSamples::IncreaseSumAndCount(int64_t sum, Count count) {
  meta_->sum.fetch_add(sum, std::memory_order_relaxed);
  meta_->redundant_count.fetch_add(count, std::memory_order_relaxed);
}

// static
void HistogramSamples::WriteAsciiBucketGraph(double x_count, int line_length,
                                             std::string* output) {
  // A negative count (a damaged persistent record) draws no bar; its
  // value, printed after the bar, shows the damage.
  const int x = x_count > 0 ? static_cast<int>(std::round(x_count)) : 0;
  // x dashes, the 'O', then spaces up to line_length, so the values after the bars line up while x
  // is at most line_length. For example, x = 2 gives "--O" followed by 70 spaces.
  output->append(static_cast<size_t>(x), '-');
  output->push_back('O');
  if (x < line_length)
    output->append(static_cast<size_t>(line_length - x), ' ');
}

// static
void HistogramSamples::WriteAsciiBucketValue(Count current, double scaled_sum,
                                             std::string* output) {
  // A count of 2 with scaled_sum 0.03 prints " (2 = 66.7%)".
  AppendFormatted(output, " (%d = %3.1f%%)", current, current / scaled_sum);
}

// static
void HistogramSamples::AppendFormatted(std::string* output, const char* format,
                                       ...) {
  va_list arguments;
  va_start(arguments, format);
  va_list copy;
  va_copy(copy, arguments);
  // The first call only measures. A va_list can be used only once, so the measuring call uses a
  // copy and the original is kept for the write.
  const int length = std::vsnprintf(nullptr, 0, format, copy);
  va_end(copy);
  // An empty result or a format error (length 0 or below) appends nothing.
  if (length > 0) {
    const size_t start = output->size();
    // One extra byte holds the terminator that vsnprintf writes; the resize below trims it off.
    output->resize(start + static_cast<size_t>(length) + 1);
    std::vsnprintf(output->data() + start, static_cast<size_t>(length) + 1,
                   format, arguments);
    output->resize(start + static_cast<size_t>(length));
  }
  va_end(arguments);
}

// static
double HistogramSamples::ScaleFor(Count largest_count) {
  constexpr double kLineLength = 72;
  // Counts up to 72 keep scale 1. Above that the largest count maps to exactly 72.
  return largest_count > kLineLength ? kLineLength / largest_count : 1.0;
}

SingleSampleIterator::SingleSampleIterator(Sample minimum, int64_t maximum,
                                           Count count, size_t bucket_index)
    : minimum_(minimum), maximum_(maximum), count_(count),
      bucket_index_(bucket_index) {}

// The count doubles as the done flag: one entry, or none when the iterator is built with count 0.
bool SingleSampleIterator::Done() const { return count_ == 0; }

void SingleSampleIterator::Next() {
  // Calling Next after the only entry stops the process.
  CHECK(!Done());
  count_ = 0;
}

void SingleSampleIterator::Get(Sample* minimum, int64_t* maximum,
                               Count* count) {
  CHECK(!Done());
  *minimum = minimum_;
  *maximum = maximum_;
  *count = count_;
}

bool SingleSampleIterator::GetBucketIndex(size_t* index) const {
  CHECK(!Done());
  *index = bucket_index_;
  return true;
}

// Done() is always true, so any call to Get is a misuse and stops the process.
void EmptySampleCountIterator::Get(Sample*, int64_t*, Count*) { NOTREACHED(); }

}  // namespace base
