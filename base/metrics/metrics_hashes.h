// The name hashes of metrics, features and field trials.
#ifndef BASE_METRICS_METRICS_HASHES_H_
#define BASE_METRICS_METRICS_HASHES_H_

#include <cstdint>
#include <string_view>

namespace base {

// The first 8 bytes of the name's MD5 digest, big-endian: the key of a
// histogram everywhere.
uint64_t HashHistogramName(std::string_view name);
// The upper half of HashHistogramName: the first 4 digest bytes.
uint32_t HashHistogramName32(std::string_view name);

// The first 4 bytes of the name's SHA-1 digest, little-endian: the hash of
// feature and field-trial names.
uint32_t HashNameSha1Prefix32(std::string_view name);

}  // namespace base

#endif  // BASE_METRICS_METRICS_HASHES_H_
