// The process's virtual memory as Windows hands it out: reservations of
// address space on 64 KiB boundaries, pages committed and decommitted inside
// them, contents discarded, whole reservations released, and questions
// about what lies at an address. Mapped views (win32/kernel32/file_mapping.h)
// are answered from the views' own records; other memory from the host's map
// of the process.
//
// Nothing here allocates from the heap and every lock is constant-
// initialised: the heap itself is built on these calls, also before main.
//
// Fault injection names the call "VirtualAlloc"; the match text
// "MEM_RESERVE" fails reservations, "MEM_COMMIT" commits, an empty one both.
#ifndef WIN32_KERNEL32_VIRTUAL_MEMORY_H_
#define WIN32_KERNEL32_VIRTUAL_MEMORY_H_

#include "win32/types.h"

namespace win32 {

inline constexpr DWORD MEM_COMMIT = 0x1000;
inline constexpr DWORD MEM_RESERVE = 0x2000;
inline constexpr DWORD MEM_DECOMMIT = 0x4000;
inline constexpr DWORD MEM_RELEASE = 0x8000;
inline constexpr DWORD MEM_FREE = 0x10000;
inline constexpr DWORD MEM_PRIVATE = 0x20000;
inline constexpr DWORD MEM_MAPPED = 0x40000;
inline constexpr DWORD MEM_RESET = 0x80000;
inline constexpr DWORD MEM_IMAGE = 0x1000000;

// The granularity of reservations.
inline constexpr SIZE_T kAllocationGranularity = 65536;

struct MEMORY_BASIC_INFORMATION {
  LPVOID BaseAddress;
  LPVOID AllocationBase;
  DWORD AllocationProtect;
  WORD PartitionId;
  SIZE_T RegionSize;
  DWORD State;
  DWORD Protect;
  DWORD Type;
};

// MEM_RESERVE (optionally with MEM_COMMIT): reserves |size| bytes (rounded
// up to whole pages) at |address| rounded down to 64 KiB, or, without an
// address, anywhere on a 64 KiB boundary. An address range that is not
// entirely free fails with ERROR_INVALID_ADDRESS: a reservation never
// replaces what is mapped there. Exhausted address space gives
// ERROR_NOT_ENOUGH_MEMORY.
// MEM_COMMIT alone: commits the pages of [address, address + size) inside
// one reservation (ERROR_INVALID_ADDRESS otherwise). Pages committed for the
// first time, or again after a decommit, read zero. A commit the host
// refuses fails with ERROR_COMMITMENT_LIMIT.
// MEM_RESET: the contents of the committed pages become undefined.
// Returns the (rounded) start address, or null with the last error set;
// ERROR_INVALID_PARAMETER for a size of 0, unknown flags or protection.
LPVOID VirtualAlloc(LPVOID address, SIZE_T size, DWORD allocation_type,
                    DWORD protect);

// MEM_DECOMMIT: decommits the pages of [address, address + size) inside one
// reservation (size 0 with the reservation's start: all of it). Up to 256
// MiB (1024 ranges) of recently decommitted pages keep their host memory
// instead of giving it back at once, since decommit and recommit of the
// same range is a heap's daily work: they read as reserved, a recommit
// zeroes them, and the oldest go back to the host first. Unlike on Windows,
// such a page does not fault when touched before it goes back.
// A large reservation made without a commit remembers which of its pages
// the host has made accessible, so that committing them again asks the host
// nothing.
// MEM_RELEASE: releases the whole reservation that starts at |address|; the
// size must be 0 (ERROR_INVALID_PARAMETER) and the address a reservation's
// start (ERROR_INVALID_ADDRESS).
BOOL VirtualFree(LPVOID address, SIZE_T size, DWORD free_type);

// The contents of the committed pages of the range become undefined and
// their memory is given back to the system; they stay committed. Returns 0
// (ERROR_SUCCESS) or a Win32 error code.
DWORD DiscardVirtualMemory(LPVOID address, SIZE_T size);

// Describes the run of pages from |address| (rounded down to its 4 KiB
// page) that share one allocation, state and protection. A view is one
// allocation (MEM_MAPPED, its base the view's start, its size rounded up
// to whole pages); a reservation made here is MEM_PRIVATE with its
// committed (MEM_COMMIT) and reserved (MEM_RESERVE, protection 0) runs;
// other memory comes from the host's map; an address where nothing is
// mapped is MEM_FREE up to the next mapping. Returns the bytes written to
// |info|, or 0 with ERROR_BAD_LENGTH when |length| is too small.
SIZE_T VirtualQuery(LPCVOID address, MEMORY_BASIC_INFORMATION* info,
                    SIZE_T length);

}  // namespace win32

#endif  // WIN32_KERNEL32_VIRTUAL_MEMORY_H_
