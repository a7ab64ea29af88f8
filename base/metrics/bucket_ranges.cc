/*
 * Builds a histogram's bucket boundaries, either zeroed for later filling or copied from a checked
 * list, with a CRC-32 checksum so that two layouts can be compared cheaply before their boundaries
 * are compared.
 */
#include "base/metrics/bucket_ranges.h"

#include <cstring>

#include "base/hash/crc32.h"

namespace base {

BucketRanges::BucketRanges(size_t count) : ranges_(count, 0) {}

BucketRanges::BucketRanges(const std::vector<Sample>& ranges) {
  // For example {0, 1, 5} is kept, while {1, 1, 5} or {-1, 2} leaves the object empty.
  bool valid = !ranges.empty() && ranges[0] >= 0;
  for (size_t i = 1; valid && i < ranges.size(); ++i)
    valid = ranges[i] > ranges[i - 1];
  if (!valid) return;
  ranges_ = ranges;
  ResetChecksum();
}

uint32_t BucketRanges::CalculateChecksum() const {
  std::vector<uint8_t> bytes(ranges_.size() * sizeof(Sample));
  for (size_t i = 0; i < ranges_.size(); ++i) {
    const uint32_t value = static_cast<uint32_t>(ranges_[i]);
    for (size_t b = 0; b < 4; ++b)
      bytes[i * 4 + b] = static_cast<uint8_t>(value >> (8 * b));
  }
  return Crc32(static_cast<uint32_t>(ranges_.size()), bytes);
}

bool BucketRanges::Equals(const BucketRanges& other) const {
  return checksum_ == other.checksum_ && ranges_ == other.ranges_;
}

}  // namespace base
