/*
 * Fills the CPU fields from CPUID leaves and XGETBV: leaf 0 gives the vendor and highest leaf,
 * leaf 1 the signature and most flags, leaf 7 the newer vector extensions, and the extended leaves
 * the brand and time-stamp counter. The full flag decides whether the strings, family, model and a
 * few rarer flags are filled; otherwise they keep their defaults.
 */
#include "base/cpu.h"

#include <cstring>

#include "win32/intrin/cpuid.h"

namespace base {

namespace {

// The cast makes shifting bit 31 of a negative register value well defined.
bool Bit(int value, int bit) {
  return (static_cast<unsigned>(value) >> bit) & 1u;
}

}  // namespace

CPU::CPU() : CPU(true) {}

CPU::CPU(bool full) { Initialize(full); }

CPU CPU::CreateNoAllocation() { return CPU(false); }

void CPU::Initialize(bool full) {
  int regs[4];  // EAX, EBX, ECX, EDX
  win32::Cpuid(regs, 0);
  const int max_leaf = regs[0];
  if (max_leaf > 0) {
    char vendor[13];
    // Leaf 0 holds the vendor in EBX, EDX, ECX order, hence the register order here.
    std::memcpy(vendor, &regs[1], 4);
    std::memcpy(vendor + 4, &regs[3], 4);
    std::memcpy(vendor + 8, &regs[2], 4);
    vendor[12] = 0;
    if (full) vendor_name_ = vendor;

    win32::Cpuid(regs, 1);
    signature_ = regs[0];
    stepping_ = signature_ & 0xF;
    type_ = (signature_ >> 12) & 0x3;
    // Worked example 0x000906EA: stepping 0xA, base model 0xE, base family 6, extended model 9; an
    // Intel family 6 part then gets model 0x9E, another vendor's keeps 0xE.
    const int base_family = (signature_ >> 8) & 0xF;
    const int base_model = (signature_ >> 4) & 0xF;
    const int extended_model = (signature_ >> 16) & 0xF;
    const int extended_family = (signature_ >> 20) & 0xFF;
    if (full) {
      if (base_family == 0xF) {
        // For 0x00A50F00 this gives family 0xA + 15 = 0x19 and model 0x50.
        family_ = extended_family + 15;
        model_ = (extended_model << 4) | base_model;
        ext_model_ = extended_model;
        ext_family_ = extended_family;
      } else if (base_family == 6 &&
                 std::strcmp(vendor, "GenuineIntel") == 0) {
        family_ = 6;
        model_ = (extended_model << 4) | base_model;
        ext_model_ = extended_model;
      } else {
        family_ = base_family;
        model_ = base_model;
      }
    }
    const int ecx = regs[2];
    const int edx = regs[3];
    has_mmx_ = Bit(edx, 23);
    has_sse_ = Bit(edx, 25);
    has_sse2_ = Bit(edx, 26);
    has_sse3_ = Bit(ecx, 0);
    has_ssse3_ = Bit(ecx, 9);
    has_sse41_ = Bit(ecx, 19);
    has_sse42_ = Bit(ecx, 20);
    has_popcnt_ = Bit(ecx, 23);
    has_fma3_ = Bit(ecx, 12);
    has_aesni_ = Bit(ecx, 25);
    if (full) has_pclmul_ = Bit(ecx, 1);
    is_running_in_vm_ = Bit(ecx, 31);
    // AVX needs the processor's support and the system's saving of the YMM
    // state, which only XGETBV tells.
    uint64_t xcr0 = 0;
    // Without all of bits 26 to 28, XGETBV is skipped and xcr0 stays 0, so AVX and every flag
    // gated on it stay false.
    if (Bit(ecx, 26) && Bit(ecx, 27) && Bit(ecx, 28)) {
      xcr0 = win32::Xgetbv(0);
      has_avx_ = (xcr0 & 0x6) == 0x6;
    }
    if (max_leaf >= 7) {
      win32::CpuidEx(regs, 7, 0);
      const int leaf7_subleaves = regs[0];
      const int ebx7 = regs[1];
      const int ecx7 = regs[2];
      has_pku_ = Bit(ecx7, 4);
      if (has_avx_) {
        has_avx2_ = Bit(ebx7, 5);
        // The AVX-512 flags also need all of XCR0 bits 5 to 7 set.
        if (full && (xcr0 & 0xE0) == 0xE0) {
          has_avx512_f_ = Bit(ebx7, 16);
          has_avx512_bw_ = Bit(ebx7, 30);
          has_avx512_vnni_ = Bit(ecx7, 11);
        }
        // EAX of subleaf 0 is the highest subleaf; subleaf 1 is read only when it exists.
        if (full && leaf7_subleaves >= 1) {
          win32::CpuidEx(regs, 7, 1);
          has_avx_vnni_ = Bit(regs[0], 4);
        }
      }
    }
  } else if (full) {
    vendor_name_ = "unknown";
  }

  win32::Cpuid(regs, static_cast<int>(0x80000000));
  const unsigned max_extended = static_cast<unsigned>(regs[0]);
  // Three leaves of 16 bytes each make the 48-byte brand, terminated at byte 48.
  if (full && max_extended >= 0x80000004) {
    char brand[49];
    for (int i = 0; i < 3; ++i) {
      win32::Cpuid(regs, static_cast<int>(0x80000002 + i));
      std::memcpy(brand + 16 * i, regs, 16);
    }
    brand[48] = 0;
    brand_ = brand;
  }
  if (max_extended > 0x80000006) {
    win32::Cpuid(regs, static_cast<int>(0x80000007));
    has_non_stop_time_stamp_counter_ = Bit(regs[3], 8);
  }
  // Leaf 0x40000000 is read only under the hypervisor bit; its name comes in EBX, ECX, EDX order,
  // unlike the vendor's.
  if (!has_non_stop_time_stamp_counter_ && is_running_in_vm_) {
    win32::Cpuid(regs, 0x40000000);
    char hypervisor[13];
    std::memcpy(hypervisor, &regs[1], 4);
    std::memcpy(hypervisor + 4, &regs[2], 4);
    std::memcpy(hypervisor + 8, &regs[3], 4);
    hypervisor[12] = 0;
    has_non_stop_time_stamp_counter_ =
        std::strcmp(hypervisor, "Microsoft Hv") == 0;
  }
}

}  // namespace base
