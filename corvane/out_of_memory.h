// The allocator's fatal ends: out-of-memory termination, the named records it
// leaves on its own stack for a crash dump, and the corruption reports.
#ifndef CORVANE_OUT_OF_MEMORY_H_
#define CORVANE_OUT_OF_MEMORY_H_

#include <cstddef>
#include <cstdint>

namespace corvane {

// The exception code that ends a process out of memory.
inline constexpr uint32_t kOutOfMemoryExceptionCode = 0xE0000008;

// Stops the process with a breakpoint trap, as every failed check does.
[[noreturn]] void ImmediateCrash();

// Releases the emergency address-space reservation; returns whether there
// was one. This program never makes it.
bool ReleaseReservedAddressSpace();

// Calls the registered out-of-memory hook, if any.
void CallOutOfMemoryHook(size_t failed_size);
// Registers the hook (null removes it); the program registers none.
void SetOutOfMemoryHook(void (*hook)(size_t failed_size));

// Terminates, with exit code 39, the process registered to be killed when
// commit memory runs out; none ever is.
void TerminateRegisteredProcess();

// The hook, then the out-of-memory exception with the size and the
// page-file figures. Never returns.
[[noreturn]] void OnAllocatorOutOfMemory(size_t size);
// The out-of-memory exception alone, for callers outside the allocator that
// run out (a thread's stack, a string buffer). Never returns.
[[noreturn]] void RaiseOutOfMemoryException(size_t size);

// A 16-byte record on the reporting function's stack: a name of at most 8
// characters (space-filled, zero-terminated when shorter) and a value. The
// stores are kept, so a dump of the stack shows them.
struct StackCrashRecord {
  StackCrashRecord(const char* name, uint64_t value);
  char name[8];
  uint64_t value;
};

// Out of memory without a root's figures (a direct map above the largest
// size, an aligned size that overflows, a failed reallocation).
[[noreturn]] void ReportSizeOutOfMemory(size_t size);
// A free-list link failed its checks: "slotsize" and a trap.
[[noreturn]] void ReportCorruptFreeList(size_t slot_size);
// A doubly freed pointer was found in a list: "entrypos" and a trap.
[[noreturn]] void ReportEntryPosition(size_t position);

}  // namespace corvane

#endif  // CORVANE_OUT_OF_MEMORY_H_
