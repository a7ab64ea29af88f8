/*
 * Every value here comes from the platform's ProcessPrng, and RandBytes is the only path to it.
 * RandUint64 fills one 64-bit word that way. RandInt and RandDouble shape that word into a range,
 * and RandInt draws again when a word would bias the result. InsecureRandomGenerator is a separate
 * two-word xorshift128+ state, seeded by two RandUint64 calls. ShouldRecordSubsampledMetric keeps
 * one such generator for each thread.
 */
#include "base/rand_util.h"

#include <cstring>
#include <limits>

#include "base/check.h"
#include "base/check_op.h"
#include "win32/bcryptprimitives/random.h"

namespace base {

namespace {

using ProcessPrngFunction = win32::BOOL (*)(win32::BYTE*, win32::SIZE_T);

ProcessPrngFunction GetProcessPrng() {
  // Resolved once; the module lookup goes through this one place.
  static const ProcessPrngFunction process_prng = &win32::ProcessPrng;
  return process_prng;
}

}  // namespace

void RandBytes(void* output, size_t length) {
  ProcessPrngFunction process_prng = GetProcessPrng();
  CHECK(process_prng);
  CHECK(process_prng(static_cast<win32::BYTE*>(output), length));
}

void RandBytes(std::span<uint8_t> output) {
  RandBytes(output.data(), output.size());
}

std::vector<uint8_t> RandBytesAsVector(size_t count) {
  std::vector<uint8_t> bytes(count);
  RandBytes(bytes);
  return bytes;
}

uint64_t RandUint64() {
  uint64_t number;
  RandBytes(&number, sizeof(number));
  return number;
}

int RandInt(int min, int max) {
  // An empty range would make the modulus below zero.
  CHECK_LE(min, max);
  // Subtracting in 64 bits keeps the widest range from overflowing. For INT_MIN..INT_MAX the
  // difference is 2^32-1, so range is 2^32.
  const uint64_t range =
      static_cast<uint64_t>(static_cast<int64_t>(max) - min) + 1;
  // Draw again above the largest multiple of `range`, so that every value of
  // the range is equally likely.
  const uint64_t max_acceptable =
      std::numeric_limits<uint64_t>::max() / range * range - 1;
  uint64_t value;
  do {
    value = RandUint64();
  } while (value > max_acceptable);
  // When min equals max, range is 1 and value % 1 is 0, so the result is min.
  return static_cast<int>(min + static_cast<int64_t>(value % range));
}

double RandDouble() {
  constexpr int kMantissaBits = std::numeric_limits<double>::digits;  // 53
  // Only 53 bits are kept, the most a double holds exactly. The largest result is (2^53-1)/2^53,
  // just below 1.
  const uint64_t bits = RandUint64() & ((uint64_t{1} << kMantissaBits) - 1);
  return static_cast<double>(bits) * 0x1.0p-53;
}

InsecureRandomGenerator::InsecureRandomGenerator()
    : a_(base::RandUint64()), b_(base::RandUint64()) {}

uint64_t InsecureRandomGenerator::RandUint64() {
  uint64_t s1 = a_;
  const uint64_t s0 = b_;
  a_ = s0;
  s1 ^= s1 << 23;
  s1 ^= s1 >> 17;
  s1 ^= s0 ^ (s0 >> 26);
  b_ = s1;
  return s1 + s0;
}

bool InsecureRandomGenerator::ShouldSample(double probability) {
  // The top 53 bits scaled by 2^-53 lie in [0, 1). So a probability of 0 is never sampled, and a
  // probability of 1 always is.
  return static_cast<double>(RandUint64() >> 11) * 0x1.0p-53 < probability;
}

bool ShouldRecordSubsampledMetric(double probability) {
  // Each thread has its own generator, so the unsynchronized state is never shared between
  // threads.
  thread_local InsecureRandomGenerator generator;
  return generator.ShouldSample(probability);
}

}  // namespace base
