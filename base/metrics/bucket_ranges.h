// The ascending bucket boundaries of a bucketed histogram layout, with a
// checksum. One canonical object per distinct layout is shared by every
// histogram that has it (see StatisticsRecorder).
#ifndef BASE_METRICS_BUCKET_RANGES_H_
#define BASE_METRICS_BUCKET_RANGES_H_

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace base {

class BucketRanges {
 public:
  using Sample = int32_t;

  // `count` zero boundaries and checksum 0, to be filled with set_range.
  explicit BucketRanges(size_t count);
  // A copy of the list; an invalid list (empty, a negative first value, or
  // not strictly ascending) leaves the object empty with checksum 0.
  explicit BucketRanges(const std::vector<Sample>& ranges);
  BucketRanges(const BucketRanges&) = delete;
  BucketRanges& operator=(const BucketRanges&) = delete;

  size_t size() const { return ranges_.size(); }
  Sample range(size_t i) const { return ranges_[i]; }
  void set_range(size_t i, Sample value) { ranges_[i] = value; }
  // The number of buckets: boundaries - 1.
  size_t bucket_count() const { return ranges_.empty() ? 0 : size() - 1; }
  uint32_t checksum() const { return checksum_; }

  // CRC-32 of the boundaries (little-endian 32-bit values) continuing from
  // the number of boundaries.
  uint32_t CalculateChecksum() const;
  void ResetChecksum() { checksum_ = CalculateChecksum(); }
  bool HasValidChecksum() const { return checksum_ == CalculateChecksum(); }

  bool Equals(const BucketRanges& other) const;

  // The persistent record that holds these boundaries, 0 while none does;
  // one record serves every histogram of the layout.
  uint32_t persistent_reference() const {
    return persistent_reference_.load(std::memory_order_acquire);
  }
  void set_persistent_reference(uint32_t reference) const {
    persistent_reference_.store(reference, std::memory_order_release);
  }

 private:
  std::vector<Sample> ranges_;
  uint32_t checksum_ = 0;
  mutable std::atomic<uint32_t> persistent_reference_{0};
};

}  // namespace base

#endif  // BASE_METRICS_BUCKET_RANGES_H_
