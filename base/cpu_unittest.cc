/*
 * Tests script a fake processor, set only the leaves each case needs, and check how Initialize
 * decodes the signature, gates the AVX family on leaf flags and XCR0, and decides the time-stamp
 * counter.
 */
#include "base/cpu.h"

#include <cstring>

#include <gtest/gtest.h>

#include "win32/intrin/cpuid.h"

namespace base {
namespace {

class FakeProcessor {
 public:
  // The fake lives for this object's scope; every CPU probing it must be built inside that scope.
  explicit FakeProcessor(uint64_t xcr0) {
    win32::InstallFakeProcessorForTesting(xcr0);
  }
  ~FakeProcessor() { win32::RemoveFakeProcessorForTesting(); }
  // Subleaf -1 is used for leaves read without a subleaf, 0 and 1 for leaf 7's subleaves.
  void Leaf(unsigned leaf, int subleaf, int eax, int ebx, int ecx, int edx) {
    const int regs[4] = {eax, ebx, ecx, edx};
    win32::SetFakeCpuidLeafForTesting(static_cast<int>(leaf), subleaf, regs);
  }
  // Leaf 0 with a maximum and a 12-character vendor.
  void Vendor(int max_leaf, const char* vendor) {
    int regs[3];
    std::memcpy(regs, vendor, 12);  // EBX, EDX, ECX order in the text
    // The text's three words go to EBX, EDX, ECX; passing regs[2] as ECX and regs[1] as EDX lets
    // Initialize's reordering rebuild it.
    Leaf(0, -1, max_leaf, regs[0], regs[2], regs[1]);
  }
};

// The three leaf-1 ECX bits that must all be set before Initialize runs XGETBV.
constexpr int kOsxsaveAvx = (1 << 26) | (1 << 27) | (1 << 28);

TEST(CpuTest, RealProcessorHasTheBaseline) {
  CPU cpu;
  EXPECT_TRUE(cpu.has_sse2());
  EXPECT_FALSE(cpu.vendor_name().empty());
}

TEST(CpuTest, FamilyAndModel) {
  struct Case {
    const char* vendor;
    int signature;
    int family, model, ext_model, ext_family;
  } cases[] = {
      // Intel family 6 takes the extended model.
      {"GenuineIntel", 0x000906EA, 6, 0x9E, 9, 0},
      // Family 6 of another vendor does not.
      {"AuthenticAMD", 0x000906EA, 6, 0xE, 0, 0},
      // Family 0xF adds the extended family.
      {"AuthenticAMD", 0x00A50F00, 0x19, 0x50, 5, 0xA},
      {"GenuineIntel", 0x00000F29, 0xF, 0x2, 0, 0},
  };
  for (const Case& c : cases) {
    // Max leaf 1 and an ECX of 0 keep leaf 7 and XGETBV out of these cases.
    FakeProcessor fake(0);
    fake.Vendor(1, c.vendor);
    fake.Leaf(1, -1, c.signature, 0, 0, 0);
    CPU cpu;
    EXPECT_EQ(cpu.vendor_name(), c.vendor);
    EXPECT_EQ(cpu.family(), c.family) << std::hex << c.signature;
    EXPECT_EQ(cpu.model(), c.model) << std::hex << c.signature;
    EXPECT_EQ(cpu.extended_model(), c.ext_model);
    EXPECT_EQ(cpu.extended_family(), c.ext_family);
    EXPECT_EQ(cpu.stepping(), c.signature & 0xF);
  }
}

TEST(CpuTest, AvxNeedsOsxsaveAndTheSavedState) {
  {
    FakeProcessor fake(0x6);
    fake.Vendor(7, "GenuineIntel");
    // Bit 27 missing means XGETBV is skipped, so AVX2 stays false even though leaf 7 reports it.
    fake.Leaf(1, -1, 0, 0, (1 << 26) | (1 << 28), 0);  // no OSXSAVE
    fake.Leaf(7, 0, 0, 1 << 5, 0, 0);
    CPU cpu;
    EXPECT_FALSE(cpu.has_avx());
    EXPECT_FALSE(cpu.has_avx2());
  }
  {
    FakeProcessor fake(0x2);  // YMM state not saved
    fake.Vendor(7, "GenuineIntel");
    fake.Leaf(1, -1, 0, 0, kOsxsaveAvx, 0);
    CPU cpu;
    EXPECT_FALSE(cpu.has_avx());
  }
  {
    // 0xE6 passes both the 0x6 and the 0xE0 masks; leaf 7's EAX of 1 makes subleaf 1 readable.
    FakeProcessor fake(0xE6);
    fake.Vendor(7, "GenuineIntel");
    fake.Leaf(1, -1, 0, 0, kOsxsaveAvx | (1 << 12), 0);
    fake.Leaf(7, 0, 1, (1 << 5) | (1 << 16) | (1 << 30), 1 << 11, 0);
    fake.Leaf(7, 1, 1 << 4, 0, 0, 0);
    CPU cpu;
    EXPECT_TRUE(cpu.has_avx());
    EXPECT_TRUE(cpu.has_fma3());
    EXPECT_TRUE(cpu.has_avx2());
    EXPECT_TRUE(cpu.has_avx512_f());
    EXPECT_TRUE(cpu.has_avx512_bw());
    EXPECT_TRUE(cpu.has_avx512_vnni());
    EXPECT_TRUE(cpu.has_avx_vnni());
    // The compact probe still sees AVX2 but skips the AVX-512 flags and the vendor string.
    CPU compact = CPU::CreateNoAllocation();
    EXPECT_TRUE(compact.has_avx2());
    EXPECT_FALSE(compact.has_avx512_f());
    EXPECT_TRUE(compact.vendor_name().empty());
  }
}

TEST(CpuTest, NoStandardLeaves) {
  FakeProcessor fake(0);
  // With no leaf set, leaf 0 reports no standard leaves, so the vendor falls back and leaf 1 is
  // never read.
  CPU cpu;
  EXPECT_EQ(cpu.vendor_name(), "unknown");
  EXPECT_EQ(cpu.signature(), 0);
  EXPECT_FALSE(cpu.has_sse2());
}

TEST(CpuTest, NonStopTimeStampCounter) {
  {
    FakeProcessor fake(0);
    fake.Vendor(1, "GenuineIntel");
    // Highest extended leaf 0x80000007 passes the > 0x80000006 test; EDX bit 8 of that leaf sets
    // the flag.
    fake.Leaf(0x80000000, -1, static_cast<int>(0x80000007), 0, 0, 0);
    fake.Leaf(0x80000007, -1, 0, 0, 0, 1 << 8);
    EXPECT_TRUE(CPU().has_non_stop_time_stamp_counter());
  }
  {
    // Under the named hypervisor the counter counts as non-stop.
    FakeProcessor fake(0);
    fake.Vendor(1, "GenuineIntel");
    fake.Leaf(1, -1, 0, 0, 1 << 31, 0);
    int hv[3];
    std::memcpy(hv, "Microsoft Hv", 12);
    // Hypervisor leaves carry the name in EBX, ECX, EDX order, so hv goes in unshuffled.
    fake.Leaf(0x40000000, -1, 0, hv[0], hv[1], hv[2]);
    CPU cpu;
    EXPECT_TRUE(cpu.is_running_in_vm());
    EXPECT_TRUE(cpu.has_non_stop_time_stamp_counter());
  }
}

}  // namespace
}  // namespace base
