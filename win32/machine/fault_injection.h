// Platform calls that fail on demand, so tests reach the error paths that a
// Linux machine run as root never produces (a full disk, a sharing violation,
// access denied).
//
// A fault names a call ("RegSetValueExW", "CreateFileW"), the Win32 error it
// fails with, a text that the call's argument (the path or registry key path
// it acts on) must contain, compared without case (empty: any argument), and
// which matching call fails: the n-th (counting from 1) or, with 0, every
// one. A call that fails this way has no other effect.
//
// The environment setting WIN32_FAULTS gives the faults a process starts
// with; children inherit it with the environment. Its form is entries
// separated by ';', each
//   <call>:<error>[:<occurrence>[:<match>]]
// for example "RegSetValueExW:5::Software\Quisk;MoveFileExW:32:2:setup.exe".
// A call's name may join parts with "::", as the firewall's interface
// methods are named ("INetFwRules::Add:5:1:mDNS"): the name ends at the
// first ':' that is not such a join (a "::" between two non-empty parts).
// An empty occurrence means every time; the match is the rest of the entry
// (it may hold ':' but not ';'), in UTF-8. Each process counts its own calls.
//
// "VirtualAlloc" and "DiscardVirtualMemory" faults are kept in a table of
// their own that never allocates (memory_faults.h): they are armed only
// through Inject, at most eight at a time; a VirtualAlloc fault's match
// text picks "MEM_RESERVE" or "MEM_COMMIT" calls (empty: both).
#ifndef WIN32_MACHINE_FAULT_INJECTION_H_
#define WIN32_MACHINE_FAULT_INJECTION_H_

#include <string>
#include <string_view>
#include <vector>

#include "win32/types.h"

namespace win32::fault {

inline constexpr char kFaultsVariable[] = "WIN32_FAULTS";

// Adds a fault to the current process's table.
void Inject(std::string_view call, DWORD error,
            std::u16string_view match = std::u16string_view(),
            int occurrence = 0);

// Empties the table (the environment setting is not read again).
void ClearAll();

// Replaces the table with the entries of WIN32_FAULTS; malformed entries are
// skipped.
void LoadFromEnvironment();

// What every stand-in call asks before acting: the error that |call| on
// |argument| must fail with, or 0 to go on.
DWORD Check(std::string_view call, std::u16string_view argument);

// While one lives, the calling thread's Check answers 0 and records nothing:
// a stand-in call that is built from other platform calls asks the table once
// under its own name and must not fail half-way through its parts.
class ScopedSuppress {
 public:
  ScopedSuppress();
  ScopedSuppress(const ScopedSuppress&) = delete;
  ScopedSuppress& operator=(const ScopedSuppress&) = delete;
  ~ScopedSuppress();
};

// One call that asked the table, as a recording keeps it.
struct CheckedCall {
  std::string call;
  std::u16string argument;
};

// Keeps every call that asks Check from now on (dropping any kept before),
// so a test can learn which calls an operation makes and then make each of
// them fail in turn.
void StartRecording();

// Stops keeping calls and returns those kept, in the order they were made.
std::vector<CheckedCall> StopRecording();

}  // namespace win32::fault

#endif  // WIN32_MACHINE_FAULT_INJECTION_H_
