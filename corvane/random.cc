#include "corvane/random.h"

#include <atomic>

#include "corvane/out_of_memory.h"
#include "corvane/spinning_mutex.h"
#include "win32/bcryptprimitives/random.h"

namespace corvane {

namespace {

constinit SpinningMutex g_lock;
constinit AllocatorRandomGenerator g_generator;
constinit bool g_seeded = false;
constinit std::atomic<int> g_rand_bytes_calls{0};

}  // namespace

void AllocatorRandomGenerator::Seed() {
  words[0] = 0;
  words[1] = 0;
  AllocatorRandBytes(&words[0], sizeof(words[0]));
  AllocatorRandBytes(&words[1], sizeof(words[1]));
}

uint32_t AllocatorRandomGenerator::Next() {
  const uint64_t s0 = words[0];
  const uint64_t s1 = words[1];
  words[0] = s1;
  const uint64_t t = s0 ^ (s0 << 23);
  words[1] = t ^ s1 ^ (t >> 17) ^ (s1 >> 26);
  return static_cast<uint32_t>((words[1] + s1) >> 32);
}

uint32_t RandomValue() {
  ScopedGuard guard(g_lock);
  if (!g_seeded) {
    g_generator.Seed();
    g_seeded = true;
  }
  return g_generator.Next();
}

void AllocatorRandBytes(void* buffer, size_t size) {
  g_rand_bytes_calls.fetch_add(1, std::memory_order_relaxed);
  // The platform's source is linked in, not looked up by name: loading a
  // library by name allocates, and the first draw happens while the heap
  // reserves its pools.
  if (!win32::ProcessPrng(static_cast<win32::BYTE*>(buffer), size)) {
    ImmediateCrash();
  }
}

int RandBytesCallsForTesting() {
  return g_rand_bytes_calls.load(std::memory_order_relaxed);
}

}  // namespace corvane
