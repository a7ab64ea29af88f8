// Cryptographically strong random numbers from the platform's source, and a
// fast seeded generator for metric sampling.
#ifndef BASE_RAND_UTIL_H_
#define BASE_RAND_UTIL_H_

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace base {

// Fills the bytes from the platform's random source; stops the process when
// that source is missing or fails.
void RandBytes(void* output, size_t length);
void RandBytes(std::span<uint8_t> output);

// `count` random bytes.
std::vector<uint8_t> RandBytesAsVector(size_t count);

// A uniformly distributed 64-bit number.
uint64_t RandUint64();

// A uniformly distributed number in [min, max], without bias. `min` must not
// exceed `max`.
int RandInt(int min, int max);

// A uniformly distributed number in [0, 1).
double RandDouble();

// xorshift128+: fast, not cryptographically strong, seeded from RandUint64.
// Not thread-safe; keep one per user or per thread.
class InsecureRandomGenerator {
 public:
  InsecureRandomGenerator();

  // True with the given probability (advances the generator once).
  bool ShouldSample(double probability);

  uint64_t RandUint64();

 private:
  friend class InsecureRandomGeneratorTest;
  InsecureRandomGenerator(uint64_t word0, uint64_t word1)
      : a_(word0), b_(word1) {}

  uint64_t a_;
  uint64_t b_;
};

// ShouldSample on the calling thread's own generator, seeded on first use.
bool ShouldRecordSubsampledMetric(double probability);

}  // namespace base

#endif  // BASE_RAND_UTIL_H_
