/*
 * Ends the process when the allocator or its callers fail. Corruption reports leave a 16-byte
 * named record on the stack and then trap. Out-of-memory raises a noncontinuable structured
 * exception carrying the requested size and the page-file figures, after any hook set through
 * SetOutOfMemoryHook has run.
 */
#include "corvane/out_of_memory.h"

#include "win32/kernel32/exceptions.h"
#include "win32/kernel32/handles.h"
#include "win32/kernel32/system_info.h"

namespace corvane {

namespace {

using OutOfMemoryHook = void (*)(size_t);
OutOfMemoryHook g_oom_hook = nullptr;

}  // namespace

void ImmediateCrash() {
  // int3 traps at once; the unreachable marker lets the compiler treat the function as never
  // returning, matching its noreturn declaration.
  __asm__ volatile("int3");
  __builtin_unreachable();
}

bool ReleaseReservedAddressSpace() { return false; }

void CallOutOfMemoryHook(size_t failed_size) {
  if (g_oom_hook) g_oom_hook(failed_size);
}

void SetOutOfMemoryHook(void (*hook)(size_t failed_size)) { g_oom_hook = hook; }

void OnAllocatorOutOfMemory(size_t size) {
  CallOutOfMemoryHook(size);
  RaiseOutOfMemoryException(size);
}

void RaiseOutOfMemoryException(size_t size) {
  win32::MEMORYSTATUSEX status = {};
  // GlobalMemoryStatusEx requires dwLength to hold the structure's size before the call.
  status.dwLength = sizeof(status);
  const bool have_status = win32::GlobalMemoryStatusEx(&status);
  // All ones marks a page-file figure the system would not give.
  constexpr win32::ULONG_PTR kUnknown = ~win32::ULONG_PTR{0};
  const win32::ULONG_PTR arguments[] = {
      size,
      have_status ? status.ullTotalPageFile : kUnknown,
      have_status ? status.ullAvailPageFile : kUnknown,
  };
  win32::RaiseException(kOutOfMemoryExceptionCode,
                        win32::EXCEPTION_NONCONTINUABLE, 3, arguments);
}

StackCrashRecord::StackCrashRecord(const char* record_name, uint64_t v) {
  // A name shorter than eight bytes keeps its terminator followed by spaces; an eight-character
  // name such as "slotsize" fills the array with no terminator.
  for (char& c : name) c = ' ';
  for (int i = 0; i < 8; ++i) {
    name[i] = record_name[i];
    if (record_name[i] == 0) break;
  }
  value = v;
  // An opaque use of the record keeps its stores.
  __asm__ volatile("" : : "r"(this) : "memory");
}

void ReportSizeOutOfMemory(size_t size) { OnAllocatorOutOfMemory(size); }

void ReportCorruptFreeList(size_t slot_size) {
  StackCrashRecord record("slotsize", slot_size);
  // Taking the address again after construction keeps the record's stores alive up to the trap.
  __asm__ volatile("" : : "r"(&record) : "memory");
  ImmediateCrash();
}

void ReportEntryPosition(size_t position) {
  StackCrashRecord record("entrypos", position);
  __asm__ volatile("" : : "r"(&record) : "memory");
  ImmediateCrash();
}

void TerminateRegisteredProcess() {}

}  // namespace corvane
