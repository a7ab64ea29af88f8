#include "win32/kernel32/virtual_memory.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include <sys/mman.h>
#include <sys/sysinfo.h>

#include "win32/errors.h"
#include "win32/kernel32/file_mapping.h"
#include "win32/kernel32/last_error.h"
#include "win32/kernel32/synch.h"
#include "win32/machine/file_object.h"
#include "win32/machine/memory_faults.h"

namespace win32 {

namespace {

constexpr uintptr_t kPage = 4096;
constexpr uintptr_t kGranularity = kAllocationGranularity;
// The top of the user address space of an x86-64 process.
constexpr uintptr_t kUserSpaceEnd = uintptr_t{1} << 47;
constexpr int kReservationFlags = MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE;

// The reservations made through VirtualAlloc: fixed storage, so that
// keeping the table never allocates.
struct Reservation {
  uintptr_t base;
  uintptr_t size;
  DWORD protect;
  // For a large reservation made without a commit (a heap's): one bit per
  // page that the host has made accessible, all with |host_protection|
  // (kNoProtectionYet, kMixedProtection), so that committing pages that are
  // already accessible costs no call to the host. Null: not tracked.
  uint64_t* accessible;
  int host_protection;
  // Beside it (null when |accessible| is): one bit per page known to be in
  // the host's memory, because a recommit wrote zeros over all of it and
  // nothing has dropped it since, so that the next recommit clears it
  // without asking the host which of its pages are in memory.
  uint64_t* resident;
};
constexpr int kNoProtectionYet = -1;
constexpr int kMixedProtection = -2;
constexpr uintptr_t kTrackedReservationSize = uintptr_t{16} << 20;
constexpr int kMaxReservations = 4096;
constinit Reservation g_reservations[kMaxReservations] = {};
constinit int g_reservation_count = 0;
// Guards the table and every change of a reservation's pages, so that a
// commit or decommit never touches a range released meanwhile.
constinit SRWLOCK g_lock = SRWLOCK_INIT;

class TableLock {
 public:
  TableLock() { AcquireSRWLockExclusive(&g_lock); }
  ~TableLock() { ReleaseSRWLockExclusive(&g_lock); }
  TableLock(const TableLock&) = delete;
  TableLock& operator=(const TableLock&) = delete;
};

uintptr_t RoundUp(uintptr_t value, uintptr_t unit) {
  return (value + unit - 1) & ~(unit - 1);
}

// The host protection for a page protection value, or -1 for none known.
int HostProtection(DWORD protect) {
  switch (protect) {
  case PAGE_NOACCESS:
    return PROT_NONE;
  case PAGE_READONLY:
    return PROT_READ;
  case PAGE_READWRITE:
    return PROT_READ | PROT_WRITE;
  case PAGE_EXECUTE:
    return PROT_EXEC;
  case PAGE_EXECUTE_READ:
    return PROT_READ | PROT_EXEC;
  case PAGE_EXECUTE_READWRITE:
    return PROT_READ | PROT_WRITE | PROT_EXEC;
  default:
    return -1;
  }
}

DWORD ProtectionOf(const char* perms) {
  const bool read = perms[0] == 'r';
  const bool write = perms[1] == 'w';
  const bool execute = perms[2] == 'x';
  if (execute) {
    return write  ? PAGE_EXECUTE_READWRITE
           : read ? PAGE_EXECUTE_READ
                  : PAGE_EXECUTE;
  }
  return write ? PAGE_READWRITE : read ? PAGE_READONLY : PAGE_NOACCESS;
}

template <typename T>
T* Fail(DWORD error) {
  SetLastError(error);
  return nullptr;
}

BOOL FailFalse(DWORD error) {
  SetLastError(error);
  return FALSE;
}

// Requires the lock. The reservation that holds all of [start, end), or
// null.
Reservation* FindReservation(uintptr_t start, uintptr_t end) {
  for (int i = 0; i < g_reservation_count; ++i) {
    Reservation& r = g_reservations[i];
    if (start >= r.base && end <= r.base + r.size && start < end) return &r;
  }
  return nullptr;
}

// Requires the lock.
Reservation* FindReservationAt(uintptr_t address) {
  return FindReservation(address, address + 1);
}

// Maps |length| bytes of inaccessible address space exactly at |start|, or
// anywhere on a 64 KiB boundary when |start| is 0. Never replaces a mapping.
// Returns the address, or 0 with the Win32 error in |error|.
uintptr_t MapReservation(uintptr_t start, uintptr_t length, DWORD* error) {
  if (start != 0) {
    if (start >= kUserSpaceEnd || length > kUserSpaceEnd - start) {
      *error = ERROR_INVALID_ADDRESS;
      return 0;
    }
    void* placed = mmap(reinterpret_cast<void*>(start), length, PROT_NONE,
                        kReservationFlags | MAP_FIXED_NOREPLACE, -1, 0);
    if (placed == MAP_FAILED) {
      // EEXIST: something lies there; EPERM: below the lowest mappable
      // address. Both mean the range is not free.
      *error =
          errno == ENOMEM ? ERROR_NOT_ENOUGH_MEMORY : ERROR_INVALID_ADDRESS;
      return 0;
    }
    if (reinterpret_cast<uintptr_t>(placed) != start) {
      // A host that treats the placement as a hint put it elsewhere.
      munmap(placed, length);
      *error = ERROR_INVALID_ADDRESS;
      return 0;
    }
    return start;
  }
  // Over-map by the granularity less a page, then trim both ends.
  const uintptr_t padded = length + kGranularity - kPage;
  if (padded < length) {
    *error = ERROR_NOT_ENOUGH_MEMORY;
    return 0;
  }
  void* mapped = mmap(nullptr, padded, PROT_NONE, kReservationFlags, -1, 0);
  if (mapped == MAP_FAILED) {
    *error = ERROR_NOT_ENOUGH_MEMORY;
    return 0;
  }
  const uintptr_t raw = reinterpret_cast<uintptr_t>(mapped);
  const uintptr_t aligned = RoundUp(raw, kGranularity);
  if (aligned > raw) munmap(mapped, aligned - raw);
  const uintptr_t tail = raw + padded - (aligned + length);
  if (tail > 0) munmap(reinterpret_cast<void*>(aligned + length), tail);
  return aligned;
}

// The bytes of the page bitmap of a reservation of |size| bytes.
uintptr_t BitmapBytes(uintptr_t size) {
  return RoundUp((size / kPage + 63) / 64 * 8, kPage);
}

// Requires the lock. Whether every page of [start, end) in the page bitmap
// |bits| of the reservation at |base| is set.
bool AllPagesSet(const uint64_t* bits, uintptr_t base, uintptr_t start,
                 uintptr_t end) {
  for (uintptr_t page = (start - base) / kPage, last = (end - base) / kPage;
       page < last;) {
    const uint64_t word = bits[page / 64];
    const uintptr_t bit = page % 64;
    const uintptr_t count = last - page < 64 - bit ? last - page : 64 - bit;
    const uint64_t mask =
        (count == 64 ? ~uint64_t{0} : ((uint64_t{1} << count) - 1)) << bit;
    if ((word & mask) != mask) return false;
    page += count;
  }
  return true;
}

// Requires the lock. Sets or clears the pages of [start, end) in the page
// bitmap |bits| (null: none) of the reservation at |base|.
void SetPages(uint64_t* bits, uintptr_t base, uintptr_t start, uintptr_t end,
              bool value) {
  if (!bits) return;
  for (uintptr_t page = (start - base) / kPage, last = (end - base) / kPage;
       page < last;) {
    const uintptr_t bit = page % 64;
    const uintptr_t count = last - page < 64 - bit ? last - page : 64 - bit;
    const uint64_t mask =
        (count == 64 ? ~uint64_t{0} : ((uint64_t{1} << count) - 1)) << bit;
    if (value) {
      bits[page / 64] |= mask;
    } else {
      bits[page / 64] &= ~mask;
    }
    page += count;
  }
}

bool AllAccessible(const Reservation& r, uintptr_t start, uintptr_t end) {
  return AllPagesSet(r.accessible, r.base, start, end);
}

void MarkAccessible(Reservation& r, uintptr_t start, uintptr_t end,
                    bool accessible) {
  SetPages(r.accessible, r.base, start, end, accessible);
}

// Requires the lock. Forgets that the pages of [start, end) are in memory:
// they are being dropped.
void MarkDropped(uintptr_t start, uintptr_t end) {
  if (Reservation* r = FindReservation(start, end)) {
    SetPages(r->resident, r->base, start, end, false);
  }
}

// Requires the lock. Commits pages of a new reservation; returns 0 or the
// error.
DWORD CommitPages(uintptr_t start, uintptr_t length, int protection) {
  if (DWORD error = fault::CheckMemory(fault::kCommit)) return error;
  if (mprotect(reinterpret_cast<void*>(start), length, protection) != 0) {
    return errno == ENOMEM ? ERROR_COMMITMENT_LIMIT : ERROR_INVALID_PARAMETER;
  }
  return ERROR_SUCCESS;
}

// Requires the lock. Commits [start, end) inside |r|, asking the host only
// when some page is not yet accessible with |protection|.
DWORD CommitReservationPages(Reservation& r, uintptr_t start, uintptr_t end,
                             int protection) {
  if (r.accessible && r.host_protection == protection &&
      AllAccessible(r, start, end)) {
    return fault::CheckMemory(fault::kCommit);
  }
  const DWORD error = CommitPages(start, end - start, protection);
  if (error != ERROR_SUCCESS || !r.accessible) return error;
  MarkAccessible(r, start, end, true);
  if (r.host_protection == kNoProtectionYet) {
    r.host_protection = protection;
  } else if (r.host_protection != protection) {
    r.host_protection = kMixedProtection;
  }
  return ERROR_SUCCESS;
}

// Requires the lock. Replaces the pages, inside a reservation of ours, with
// fresh inaccessible ones: their memory goes back to the system and a later
// commit reads zero.
bool ReplacePages(uintptr_t start, uintptr_t length) {
  if (mmap(reinterpret_cast<void*>(start), length, PROT_NONE,
           kReservationFlags | MAP_FIXED, -1, 0) == MAP_FAILED) {
    return false;
  }
  if (Reservation* r = FindReservation(start, start + length)) {
    MarkAccessible(*r, start, start + length, false);
    SetPages(r->resident, r->base, start, start + length, false);
  }
  return true;
}

// Decommitted ranges whose host pages are kept for a while. Giving pages
// back to the host and faulting them in again costs far more than zeroing
// the few that were touched, and a heap decommits and recommits the same
// spans over and over. A kept range reads as reserved; a commit over it
// zeroes what it held. Once more than kKeptBytesLimit bytes or kMaxKept
// ranges are kept, the oldest go back to the host for real. The ranges are
// disjoint and sorted by address, so that every commit and decommit finds
// the ones it meets by a binary search; |age| orders them by when they
// were kept.
struct KeptRange {
  uintptr_t start;
  uintptr_t end;
  uint64_t age;
};
constexpr int kMaxKept = 1024;
constexpr uintptr_t kKeptBytesLimit = uintptr_t{256} << 20;
constinit KeptRange g_kept[kMaxKept] = {};
constinit int g_kept_count = 0;
constinit uintptr_t g_kept_bytes = 0;
constinit uint64_t g_next_age = 0;

// Requires the lock. The index of the first kept range that ends after
// |address| (g_kept_count when none does).
int FirstKeptEndingAfter(uintptr_t address) {
  int low = 0;
  int high = g_kept_count;
  while (low < high) {
    const int middle = (low + high) / 2;
    if (g_kept[middle].end > address) {
      high = middle;
    } else {
      low = middle + 1;
    }
  }
  return low;
}

// Requires the lock. Inserts |range| at index |at|, keeping the order.
void InsertKept(int at, const KeptRange& range) {
  memmove(&g_kept[at + 1], &g_kept[at],
          (g_kept_count - at) * sizeof(KeptRange));
  g_kept[at] = range;
  ++g_kept_count;
}

// Requires the lock.
void EraseKept(int at) {
  memmove(&g_kept[at], &g_kept[at + 1],
          (g_kept_count - at - 1) * sizeof(KeptRange));
  --g_kept_count;
}

// Whether the host may swap pages out: a page that is not resident then
// need not read zero.
bool HostHasSwap() {
  // -1 until asked; then 0 or 1.
  constinit static std::atomic<int> has_swap{-1};
  int known = has_swap.load(std::memory_order_relaxed);
  if (known < 0) {
    struct sysinfo info = {};
    known = sysinfo(&info) != 0 || info.totalswap != 0;
    has_swap.store(known, std::memory_order_relaxed);
  }
  return known;
}

// Requires the lock. Clears the pages of [start, end), committed
// read-write, that are in memory (asking the host which are); with swap,
// drops the others, which need not read zero otherwise. The pages cleared
// are set in |known| (null: none), the page bitmap of the reservation at
// |base|.
void ZeroUnknownPages(uintptr_t start, uintptr_t end, uint64_t* known,
                      uintptr_t base) {
  constexpr uintptr_t kChunkPages = 512;
  unsigned char resident[kChunkPages];
  for (uintptr_t chunk = start; chunk < end;) {
    const uintptr_t chunk_end =
        end - chunk > kChunkPages * kPage ? chunk + kChunkPages * kPage : end;
    const uintptr_t pages = (chunk_end - chunk) / kPage;
    if (mincore(reinterpret_cast<void*>(chunk), chunk_end - chunk, resident) !=
        0) {
      memset(reinterpret_cast<void*>(chunk), 0, chunk_end - chunk);
      SetPages(known, base, chunk, chunk_end, true);
      chunk = chunk_end;
      continue;
    }
    for (uintptr_t i = 0; i < pages;) {
      const bool in_memory = resident[i] & 1;
      uintptr_t j = i + 1;
      while (j < pages && (resident[j] & 1) == in_memory) ++j;
      void* run = reinterpret_cast<void*>(chunk + i * kPage);
      if (in_memory) {
        memset(run, 0, (j - i) * kPage);
        SetPages(known, base, chunk + i * kPage, chunk + j * kPage, true);
      } else if (HostHasSwap()) {
        madvise(run, (j - i) * kPage, MADV_DONTNEED);
      }
      i = j;
    }
    chunk = chunk_end;
  }
}

// The end of the run of pages from |page| (below |limit|) whose bits in
// the page bitmap |bits| of the reservation at |base| all equal |value|.
uintptr_t PageRunEnd(const uint64_t* bits, uintptr_t base, uintptr_t page,
                     uintptr_t limit, bool value) {
  uintptr_t index = (page - base) / kPage;
  const uintptr_t last = (limit - base) / kPage;
  while (index < last) {
    // The bits from |index| on that differ from |value|.
    const uint64_t word = value ? ~bits[index / 64] : bits[index / 64];
    const uint64_t differing = word >> (index % 64);
    if (differing) {
      index += static_cast<uintptr_t>(__builtin_ctzll(differing));
      break;
    }
    index = (index / 64 + 1) * 64;
  }
  if (index > last) index = last;
  return base + index * kPage;
}

// Requires the lock. Makes the pages of [start, end), committed with a
// protection of |writable|, read zero: resident pages are cleared in place,
// others already read zero (or, with swap, are dropped). |r| is the
// reservation that holds them.
void ZeroKeptPages(Reservation* r, uintptr_t start, uintptr_t end,
                   bool writable) {
  if (!writable) {
    madvise(reinterpret_cast<void*>(start), end - start, MADV_DONTNEED);
    if (r) SetPages(r->resident, r->base, start, end, false);
    return;
  }
  // Without swap a page stays in memory until a call of this file drops
  // it, so the pages known to be there need no question to the host.
  uint64_t* known = r && !HostHasSwap() ? r->resident : nullptr;
  if (!known) {
    ZeroUnknownPages(start, end, nullptr, 0);
    return;
  }
  // The pages not known to be in memory lie in runs between known ones; a
  // window's runs share one question to the host, which costs a system
  // call whatever the number of pages asked about.
  constexpr uintptr_t kWindowPages = 512;
  unsigned char resident[kWindowPages];
  for (uintptr_t window = start; window < end;) {
    const uintptr_t window_end =
        end - window > kWindowPages * kPage ? window + kWindowPages * kPage
                                            : end;
    bool asked = false;
    bool answered = false;
    for (uintptr_t page = window; page < window_end;) {
      const bool in_memory = known[(page - r->base) / kPage / 64] >>
                                 ((page - r->base) / kPage % 64) &
                             1;
      const uintptr_t run_end =
          PageRunEnd(known, r->base, page, window_end, in_memory);
      if (in_memory) {
        memset(reinterpret_cast<void*>(page), 0, run_end - page);
        page = run_end;
        continue;
      }
      if (!asked) {
        asked = true;
        answered = mincore(reinterpret_cast<void*>(window),
                           window_end - window, resident) == 0;
      }
      // Unanswered, every page is taken to be in memory.
      for (uintptr_t at = page; at < run_end;) {
        const auto held = [&](uintptr_t p) {
          return !answered || (resident[(p - window) / kPage] & 1);
        };
        const bool here = held(at);
        uintptr_t to = at + kPage;
        while (to < run_end && held(to) == here) to += kPage;
        if (here) {
          memset(reinterpret_cast<void*>(at), 0, to - at);
          SetPages(known, r->base, at, to, true);
        }
        at = to;
      }
      page = run_end;
    }
    window = window_end;
  }
}

// Requires the lock. Takes [start, end) out of the kept ranges; with
// |zero|, the pages taken read zero afterwards (they are being committed
// with a protection of |writable|). A range split in two whose second half
// finds the table full gives that half back to the host.
void Unkeep(uintptr_t start, uintptr_t end, bool zero, bool writable,
            Reservation* r = nullptr) {
  for (int i = FirstKeptEndingAfter(start);
       i < g_kept_count && g_kept[i].start < end; ++i) {
    KeptRange& kept = g_kept[i];
    const uintptr_t from = kept.start > start ? kept.start : start;
    const uintptr_t to = kept.end < end ? kept.end : end;
    if (zero) ZeroKeptPages(r, from, to, writable);
    g_kept_bytes -= to - from;
    const KeptRange after = {to, kept.end, kept.age};
    kept.end = from;
    if (after.start < after.end) {
      if (kept.start == kept.end) {
        kept = after;
      } else if (g_kept_count < kMaxKept) {
        InsertKept(i + 1, after);
        ++i;
      } else {
        // No room for the second half: it goes back to the host now.
        g_kept_bytes -= after.end - after.start;
        ReplacePages(after.start, after.end - after.start);
      }
      continue;
    }
    if (kept.start == kept.end) {
      EraseKept(i);
      --i;
    }
  }
}

// Requires the lock. Gives the oldest kept range back to the host.
bool ReleaseOldestKept() {
  int oldest = 0;
  for (int i = 1; i < g_kept_count; ++i) {
    if (g_kept[i].age < g_kept[oldest].age) oldest = i;
  }
  const KeptRange range = g_kept[oldest];
  if (!ReplacePages(range.start, range.end - range.start)) return false;
  EraseKept(oldest);
  g_kept_bytes -= range.end - range.start;
  return true;
}

// Requires the lock. Decommits pages inside a reservation of ours: kept
// while there is room, else given back to the host at once.
bool DecommitPages(uintptr_t start, uintptr_t length) {
  const uintptr_t end = start + length;
  Unkeep(start, end, false, false);
  if (length <= kKeptBytesLimit) {
    while (g_kept_count > 0 && (g_kept_count == kMaxKept ||
                                g_kept_bytes + length > kKeptBytesLimit)) {
      if (!ReleaseOldestKept()) break;
    }
    if (g_kept_count < kMaxKept && g_kept_bytes + length <= kKeptBytesLimit) {
      InsertKept(FirstKeptEndingAfter(start), {start, end, g_next_age++});
      g_kept_bytes += length;
      return true;
    }
  }
  return ReplacePages(start, length);
}

// Requires the lock. The kept range holding |page|, or null.
const KeptRange* FindKept(uintptr_t page) {
  const int i = FirstKeptEndingAfter(page);
  return i < g_kept_count && g_kept[i].start <= page ? &g_kept[i] : nullptr;
}

// Requires the lock. The start of the first kept range after |page|, or
// |limit| when none starts before it.
uintptr_t NextKeptStart(uintptr_t page, uintptr_t limit) {
  int i = FirstKeptEndingAfter(page);
  if (i < g_kept_count && g_kept[i].start <= page) ++i;
  if (i < g_kept_count && g_kept[i].start < limit) limit = g_kept[i].start;
  return limit;
}

// Calls |visit|(start, end, perms) for each line of the host's map of the
// process until it returns false. Reads through a buffer on the stack: no
// heap, no stdio.
template <typename Visit>
void ForEachHostMapping(Visit visit) {
  const int fd = open("/proc/self/maps", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  char buffer[4096];
  size_t held = 0;
  bool more = true;
  while (more) {
    const ssize_t got = read(fd, buffer + held, sizeof(buffer) - held);
    if (got <= 0) break;
    held += static_cast<size_t>(got);
    size_t line_start = 0;
    for (size_t i = 0; i < held && more; ++i) {
      if (buffer[i] != '\n') continue;
      // "start-end perms ...", both numbers in hexadecimal.
      uintptr_t values[2] = {0, 0};
      size_t at = line_start;
      for (int v = 0; v < 2; ++v) {
        for (; at < i; ++at) {
          const char c = buffer[at];
          int digit;
          if (c >= '0' && c <= '9') {
            digit = c - '0';
          } else if (c >= 'a' && c <= 'f') {
            digit = c - 'a' + 10;
          } else {
            break;
          }
          values[v] = values[v] * 16 + static_cast<uintptr_t>(digit);
        }
        ++at;  // The '-' or the ' '.
      }
      char perms[4] = {'-', '-', '-', 0};
      for (int p = 0; p < 3 && at + p < i; ++p) perms[p] = buffer[at + p];
      more = visit(values[0], values[1], perms);
      line_start = i + 1;
    }
    // Keep the partial last line for the next read. A line longer than the
    // buffer (a very long path) loses its tail, which holds nothing read here.
    if (line_start == 0 && held == sizeof(buffer)) {
      line_start = held;
    }
    memmove(buffer, buffer + line_start, held - line_start);
    held -= line_start;
  }
  close(fd);
}

// Describes committed pages from |page| up to |end|, of the allocation that
// starts at |start|.
void FillCommitted(uintptr_t page, uintptr_t start, uintptr_t end,
                   DWORD protect, DWORD type, MEMORY_BASIC_INFORMATION* info) {
  info->AllocationBase = reinterpret_cast<LPVOID>(start);
  info->AllocationProtect = protect;
  info->RegionSize = end - page;
  info->State = MEM_COMMIT;
  info->Protect = protect;
  info->Type = type;
}

// Requires the lock. The protection of |page| inside a reservation ending
// at |limit| (PAGE_NOACCESS for a reserved or kept page) and the end of the
// run of pages from it that share that protection, as far as one host
// mapping or kept range goes.
DWORD PageProtection(uintptr_t page, uintptr_t limit, uintptr_t* run_end) {
  if (const KeptRange* kept = FindKept(page)) {
    *run_end = kept->end < limit ? kept->end : limit;
    return PAGE_NOACCESS;
  }
  uintptr_t end_of_run = NextKeptStart(page, limit);
  char perms[4] = {'-', '-', '-', 0};
  ForEachHostMapping([&](uintptr_t start, uintptr_t end, const char* p) {
    if (page >= start && page < end) {
      memcpy(perms, p, 3);
      if (end < end_of_run) end_of_run = end;
      return false;
    }
    return true;
  });
  *run_end = end_of_run;
  return ProtectionOf(perms);
}

// Requires the lock. Describes |page| inside reservation |r|: the run of
// pages that are all committed (with one protection) or all reserved.
void QueryReservation(uintptr_t page, const Reservation& r,
                      MEMORY_BASIC_INFORMATION* info) {
  const uintptr_t reservation_end = r.base + r.size;
  uintptr_t run_end;
  const DWORD protect = PageProtection(page, reservation_end, &run_end);
  // Kept ranges and the host's own mappings may lie side by side with the
  // same state.
  while (run_end < reservation_end) {
    uintptr_t next_end;
    if (PageProtection(run_end, reservation_end, &next_end) != protect) break;
    run_end = next_end;
  }
  info->AllocationBase = reinterpret_cast<LPVOID>(r.base);
  info->AllocationProtect = r.protect;
  info->RegionSize = run_end - page;
  info->Type = MEM_PRIVATE;
  if (protect == PAGE_NOACCESS) {
    info->State = MEM_RESERVE;
    info->Protect = 0;
  } else {
    info->State = MEM_COMMIT;
    info->Protect = protect;
  }
}

// Fills |info| from the host's map of the process.
void QueryHostMap(uintptr_t page, MEMORY_BASIC_INFORMATION* info) {
  uintptr_t next_start = kUserSpaceEnd;
  bool found = false;
  ForEachHostMapping([&](uintptr_t start, uintptr_t end, const char* perms) {
    if (page >= start && page < end) {
      FillCommitted(page, start, end, ProtectionOf(perms), MEM_PRIVATE, info);
      found = true;
      return false;
    }
    if (start > page && start < next_start) next_start = start;
    return true;
  });
  if (found) return;
  info->RegionSize = next_start > page ? next_start - page : kPage;
  info->State = MEM_FREE;
  info->Protect = PAGE_NOACCESS;
}

LPVOID Reserve(uintptr_t address, SIZE_T size, bool commit, DWORD protect,
               int protection) {
  if (DWORD error = fault::CheckMemory(fault::kReserve)) {
    return Fail<void>(error);
  }
  const uintptr_t start = address & ~(kGranularity - 1);
  const uintptr_t end = RoundUp(address + size, kPage);
  if (end <= address) return Fail<void>(ERROR_INVALID_PARAMETER);
  const uintptr_t length = end - start;
  TableLock lock;
  if (g_reservation_count == kMaxReservations) {
    return Fail<void>(ERROR_NOT_ENOUGH_MEMORY);
  }
  DWORD error = ERROR_SUCCESS;
  const uintptr_t base = MapReservation(start, length, &error);
  if (base == 0) return Fail<void>(error);
  if (commit) {
    error = CommitPages(base, length, protection);
    if (error != ERROR_SUCCESS) {
      munmap(reinterpret_cast<void*>(base), length);
      return Fail<void>(error);
    }
  }
  uint64_t* accessible = nullptr;
  uint64_t* resident = nullptr;
  if (!commit && length >= kTrackedReservationSize) {
    // The two page bitmaps, one after the other.
    void* bitmap = mmap(nullptr, 2 * BitmapBytes(length),
                        PROT_READ | PROT_WRITE, kReservationFlags, -1, 0);
    if (bitmap != MAP_FAILED) {
      accessible = static_cast<uint64_t*>(bitmap);
      resident = accessible + BitmapBytes(length) / sizeof(uint64_t);
    }
  }
  g_reservations[g_reservation_count++] = {
      base, length, protect, accessible, kNoProtectionYet, resident};
  return reinterpret_cast<LPVOID>(base);
}

}  // namespace

LPVOID VirtualAlloc(LPVOID address, SIZE_T size, DWORD allocation_type,
                    DWORD protect) {
  const int protection = HostProtection(protect);
  if (size == 0 || protection < 0) return Fail<void>(ERROR_INVALID_PARAMETER);
  const uintptr_t at = reinterpret_cast<uintptr_t>(address);
  switch (allocation_type) {
  case MEM_RESERVE:
  case MEM_RESERVE | MEM_COMMIT:
    return Reserve(at, size, allocation_type & MEM_COMMIT, protect, protection);
  case MEM_COMMIT:
  case MEM_RESET: {
    const uintptr_t start = at & ~(kPage - 1);
    const uintptr_t end = RoundUp(at + size, kPage);
    if (end <= at) return Fail<void>(ERROR_INVALID_PARAMETER);
    TableLock lock;
    Reservation* r = FindReservation(start, end);
    if (!r) return Fail<void>(ERROR_INVALID_ADDRESS);
    if (allocation_type == MEM_RESET) {
      madvise(reinterpret_cast<void*>(start), end - start, MADV_DONTNEED);
      SetPages(r->resident, r->base, start, end, false);
      return address;
    }
    const DWORD error = CommitReservationPages(*r, start, end, protection);
    if (error != ERROR_SUCCESS) return Fail<void>(error);
    Unkeep(start, end, true, protection & PROT_WRITE, r);
    return reinterpret_cast<LPVOID>(start);
  }
  default:
    return Fail<void>(ERROR_INVALID_PARAMETER);
  }
}

BOOL VirtualFree(LPVOID address, SIZE_T size, DWORD free_type) {
  const uintptr_t at = reinterpret_cast<uintptr_t>(address);
  if (free_type == MEM_RELEASE) {
    if (size != 0) return FailFalse(ERROR_INVALID_PARAMETER);
    TableLock lock;
    for (int i = 0; i < g_reservation_count; ++i) {
      if (g_reservations[i].base != at) continue;
      Unkeep(at, at + g_reservations[i].size, false, false);
      munmap(address, g_reservations[i].size);
      if (g_reservations[i].accessible) {
        munmap(g_reservations[i].accessible,
               2 * BitmapBytes(g_reservations[i].size));
      }
      g_reservations[i] = g_reservations[--g_reservation_count];
      return TRUE;
    }
    return FailFalse(ERROR_INVALID_ADDRESS);
  }
  if (free_type != MEM_DECOMMIT) return FailFalse(ERROR_INVALID_PARAMETER);
  TableLock lock;
  uintptr_t start = at & ~(kPage - 1);
  uintptr_t end = RoundUp(at + size, kPage);
  if (size == 0) {
    const Reservation* whole = FindReservationAt(at);
    if (!whole || whole->base != at) return FailFalse(ERROR_INVALID_ADDRESS);
    end = whole->base + whole->size;
  }
  if (end <= start || !FindReservation(start, end)) {
    return FailFalse(ERROR_INVALID_ADDRESS);
  }
  if (!DecommitPages(start, end - start)) {
    return FailFalse(ERROR_NOT_ENOUGH_MEMORY);
  }
  return TRUE;
}

DWORD DiscardVirtualMemory(LPVOID address, SIZE_T size) {
  if (DWORD error = fault::CheckMemory(fault::kDiscard)) return error;
  const uintptr_t at = reinterpret_cast<uintptr_t>(address);
  const uintptr_t end = RoundUp(at + size, kPage);
  if (size == 0 || end <= at) return ERROR_INVALID_PARAMETER;
  TableLock lock;
  if (!FindReservation(at & ~(kPage - 1), end)) return ERROR_INVALID_PARAMETER;
  // The pages stay committed; their contents go.
  if (madvise(reinterpret_cast<void*>(at & ~(kPage - 1)),
              end - (at & ~(kPage - 1)), MADV_DONTNEED) != 0) {
    return ERROR_INVALID_PARAMETER;
  }
  MarkDropped(at & ~(kPage - 1), end);
  return ERROR_SUCCESS;
}

SIZE_T VirtualQuery(LPCVOID address, MEMORY_BASIC_INFORMATION* info,
                    SIZE_T length) {
  if (!info || length < sizeof(MEMORY_BASIC_INFORMATION)) {
    SetLastError(ERROR_BAD_LENGTH);
    return 0;
  }
  const uintptr_t page = reinterpret_cast<uintptr_t>(address) & ~(kPage - 1);
  *info = MEMORY_BASIC_INFORMATION{};
  info->BaseAddress = reinterpret_cast<LPVOID>(page);
  {
    TableLock lock;
    if (const Reservation* r = FindReservationAt(page)) {
      QueryReservation(page, *r, info);
      return sizeof(MEMORY_BASIC_INFORMATION);
    }
  }
  uintptr_t start;
  size_t view_length;
  DWORD protect;
  if (files::FindMappedView(page, &start, &view_length, &protect)) {
    const uintptr_t end = (start + view_length + kPage - 1) & ~(kPage - 1);
    FillCommitted(page, start, end, protect, MEM_MAPPED, info);
  } else {
    QueryHostMap(page, info);
  }
  return sizeof(MEMORY_BASIC_INFORMATION);
}

}  // namespace win32
