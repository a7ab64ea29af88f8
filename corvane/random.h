// The allocator's own random numbers: a small generator seeded from the
// operating system, so that the allocator never calls into code that
// allocates while it sets itself up or works.
#ifndef CORVANE_RANDOM_H_
#define CORVANE_RANDOM_H_

#include <cstddef>
#include <cstdint>

namespace corvane {

// xorshift128+.
struct AllocatorRandomGenerator {
  uint64_t words[2] = {0, 0};

  // Fills both words from the operating system's random source.
  void Seed();
  // One step; the upper half of the sum.
  uint32_t Next();
};

// A 32-bit number from the process-wide generator, seeded on first use.
uint32_t RandomValue();

// Fills |buffer| from the operating system's random source; a failure of
// that source stops the process.
void AllocatorRandBytes(void* buffer, size_t size);

// How many times the operating system's source has been asked, for tests.
int RandBytesCallsForTesting();

}  // namespace corvane

#endif  // CORVANE_RANDOM_H_
