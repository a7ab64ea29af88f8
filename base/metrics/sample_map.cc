/*
 * Keeps a sparse histogram's counts on the heap as a std::map from sample value to count, one
 * entry per distinct value. Accumulate and AddSubtractImpl add into entries with 32-bit wrapping
 * arithmetic; only Accumulate updates the inherited sum and redundant count itself.
 * SampleMapIterator walks the entries in ascending order and skips those at 0. When extracting, it
 * zeroes each entry as Get reads it instead of erasing it, so the keys stay in the map.
 */
#include "base/metrics/sample_map.h"

#include "base/check.h"

namespace base {

namespace {

using Count = HistogramSamples::Count;
using Sample = HistogramSamples::Sample;

// Adds through uint32_t so that overflow wraps instead of being signed overflow; e.g. INT_MAX + 1
// gives INT_MIN.
Count WrappingAdd(Count a, Count b) {
  return static_cast<Count>(static_cast<uint32_t>(a) +
                            static_cast<uint32_t>(b));
}

// Entries in ascending value order, those holding 0 skipped.
class SampleMapIterator : public SampleCountIterator {
 public:
  SampleMapIterator(std::map<Sample, Count>* counts, bool extracting)
      : counts_(counts), extracting_(extracting), it_(counts->begin()) {
    SkipEmpty();
  }
  bool Done() const override { return it_ == counts_->end(); }
  void Next() override {
    CHECK(!Done());
    ++it_;
    SkipEmpty();
  }
  void Get(Sample* minimum, int64_t* maximum, Count* count) override {
    CHECK(!Done());
    *minimum = it_->first;
    *maximum = int64_t{it_->first} + 1;
    *count = it_->second;
    // Zeroing the entry instead of erasing it keeps it_ valid for the following Next.
    if (extracting_) it_->second = 0;
  }

 private:
  void SkipEmpty() {
    while (it_ != counts_->end() && it_->second == 0) ++it_;
  }

  std::map<Sample, Count>* const counts_;
  const bool extracting_;
  std::map<Sample, Count>::iterator it_;
};

// The count to add for a subtraction; the most negative count stays as it
// is, as wrapping arithmetic would leave it.
Count Negate(Count count) {
  return static_cast<Count>(0u - static_cast<uint32_t>(count));
}

}  // namespace

SampleMap::SampleMap(uint64_t id) : HistogramSamples(id, nullptr) {}

SampleMap::~SampleMap() = default;

void SampleMap::Accumulate(Sample value, Count count) {
  // operator[] inserts a 0 entry for a new value, so even a count of 0 leaves an entry behind.
  Count& slot = sample_counts_[value];
  slot = WrappingAdd(slot, count);
  // The product is formed in 64 bits: value 100000 with count 100000 gives 10^10, which would not
  // fit in 32 bits.
  IncreaseSumAndCount(int64_t{value} * count, count);
}

Count SampleMap::GetCount(Sample value) const {
  auto it = sample_counts_.find(value);
  return it == sample_counts_.end() ? 0 : it->second;
}

Count SampleMap::TotalCount() const {
  Count total = 0;
  for (const auto& [value, count] : sample_counts_)
    total = WrappingAdd(total, count);
  return total;
}

std::unique_ptr<SampleCountIterator> SampleMap::Iterator() const {
  // The iterator does not write through a non-extracting walk.
  return std::make_unique<SampleMapIterator>(
      const_cast<std::map<Sample, Count>*>(&sample_counts_), false);
}

std::unique_ptr<SampleCountIterator> SampleMap::ExtractingIterator() {
  return std::make_unique<SampleMapIterator>(&sample_counts_, true);
}

bool SampleMap::IsDefinitelyEmpty() const {
  // An entry that went back to 0 still counts as content, so a map that ever held a value is not
  // reported empty.
  return HistogramSamples::IsDefinitelyEmpty() && sample_counts_.empty();
}

bool SampleMap::AddSubtractImpl(SampleCountIterator* iterator, Operator op) {
  for (; !iterator->Done(); iterator->Next()) {
    Sample minimum;
    int64_t maximum;
    Count count;
    iterator->Get(&minimum, &maximum, &count);
    // An entry covering several values has no single key to go to; entries merged before it stay
    // merged.
    if (maximum != int64_t{minimum} + 1) return false;
    Count& slot = sample_counts_[minimum];
    slot = WrappingAdd(slot, op == ADD ? count : Negate(count));
  }
  return true;
}

}  // namespace base
