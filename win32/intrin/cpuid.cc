/*
 * Answers CPUID and XGETBV from the real processor or, once a test installs one, from a fake
 * processor kept behind g_lock. While a fake is present every query is served from its table and
 * the hardware is never asked. Without one, CPUID runs the instruction and may clear the SSE3 bit
 * through an environment setting, and XGETBV checks OSXSAVE first. Removing the fake sends all
 * queries back to the hardware.
 */
#include "win32/intrin/cpuid.h"

#include <cpuid.h>

#include <array>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <utility>

namespace win32 {

namespace {

struct FakeProcessor {
  uint64_t xcr0 = 0;
  // Answers keyed by (leaf, subleaf); a subleaf of -1 matches any subleaf of that leaf that has no
  // exact entry.
  std::map<std::pair<int, int>, std::array<int, 4>> leaves;
};

std::mutex g_lock;
FakeProcessor* g_fake = nullptr;

}  // namespace

void CpuidEx(int registers[4], int leaf, int subleaf) {
  {
    std::lock_guard<std::mutex> guard(g_lock);
    if (g_fake) {
      auto it = g_fake->leaves.find({leaf, subleaf});
      // An exact entry wins over the -1 entry; with neither, all four registers read as zero.
      if (it == g_fake->leaves.end()) it = g_fake->leaves.find({leaf, -1});
      for (int i = 0; i < 4; ++i) {
        registers[i] = it == g_fake->leaves.end() ? 0 : it->second[i];
      }
      return;
    }
  }
  unsigned a = 0, b = 0, c = 0, d = 0;
  __cpuid_count(static_cast<unsigned>(leaf), static_cast<unsigned>(subleaf), a,
                b, c, d);
  registers[0] = static_cast<int>(a);
  registers[1] = static_cast<int>(b);
  registers[2] = static_cast<int>(c);
  registers[3] = static_cast<int>(d);
  // Only the real path hides SSE3; a fake leaf 1 is returned exactly as set.
  if (leaf == 1) {
    const char* sse3 = getenv(kSse3Variable);
    if (sse3 && std::strcmp(sse3, "0") == 0) registers[2] &= ~1;
  }
}

void Cpuid(int registers[4], int leaf) { CpuidEx(registers, leaf, 0); }

uint64_t Xgetbv(uint32_t index) {
  {
    std::lock_guard<std::mutex> guard(g_lock);
    if (g_fake) return index == 0 ? g_fake->xcr0 : 0;
  }
  // XGETBV faults without OSXSAVE; ask CPUID first.
  unsigned a = 0, b = 0, c = 0, d = 0;
  __cpuid_count(1, 0, a, b, c, d);
  if (!(c & (1u << 27))) return 0;
  uint32_t low = 0, high = 0;
  __asm__ volatile("xgetbv" : "=a"(low), "=d"(high) : "c"(index));
  return (static_cast<uint64_t>(high) << 32) | low;
}

void InstallFakeProcessorForTesting(uint64_t xcr0) {
  std::lock_guard<std::mutex> guard(g_lock);
  delete g_fake;
  g_fake = new FakeProcessor;
  g_fake->xcr0 = xcr0;
}

void SetFakeCpuidLeafForTesting(int leaf, int subleaf, const int registers[4]) {
  std::lock_guard<std::mutex> guard(g_lock);
  if (!g_fake) g_fake = new FakeProcessor;
  std::array<int, 4> values;
  std::memcpy(values.data(), registers, sizeof(int) * 4);
  g_fake->leaves[{leaf, subleaf}] = values;
}

void RemoveFakeProcessorForTesting() {
  std::lock_guard<std::mutex> guard(g_lock);
  delete g_fake;
  g_fake = nullptr;
}

}  // namespace win32
