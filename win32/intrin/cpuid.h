// The processor identification instructions. They run for real; a test can
// replace the answers of chosen leaves to describe another processor.
#ifndef WIN32_INTRIN_CPUID_H_
#define WIN32_INTRIN_CPUID_H_

#include <cstdint>

namespace win32 {

// EAX, EBX, ECX, EDX of CPUID |leaf| (sub-leaf |subleaf|): the platform's
// __cpuidex/__cpuid intrinsics (renamed: the compiler's own header takes
// those names as macros).
void CpuidEx(int registers[4], int leaf, int subleaf);
void Cpuid(int registers[4], int leaf);

// The extended control register |index|: the _xgetbv intrinsic.
uint64_t Xgetbv(uint32_t index);

// The environment setting through which a test describes a processor
// without SSE3 to a whole process tree: with the value "0", leaf 1 answers
// bit 0 of ECX clear; every other bit stays the real one.
inline constexpr char kSse3Variable[] = "WIN32_CPU_SSE3";

// Test overrides: every CPUID leaf not set reads as zeros while a fake
// processor is installed; XGETBV(0) answers |xcr0|.
void InstallFakeProcessorForTesting(uint64_t xcr0);
void SetFakeCpuidLeafForTesting(int leaf, int subleaf, const int registers[4]);
void RemoveFakeProcessorForTesting();

}  // namespace win32

#endif  // WIN32_INTRIN_CPUID_H_
