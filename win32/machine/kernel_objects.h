// The kernel-object arena: one memory-mapped file under the machine root
// ("kernel_objects.arena") that holds the state every process of the machine
// shares. Its users, one entry type each: named events (synch.cc), mutexes,
// named or not (mutex.cc), the process table (process_table.cc) and the
// open-file share table (file_share.cc).
//
// Layout (version kArenaVersion), all fixed-size so that every process maps
// the same offsets:
//   [0, kHeaderBytes)           ArenaHeader: magic, version, sizes, the free
//                               lists, the per-type lists, the process-shared
//                               robust mutex and condition variable.
//   entries (kEntryCount)       Entry: a type tag, a serial number, the head
//                               of its references and a 1008-byte body whose
//                               layout the type picks.
//   references (kRefCount)      Ref: which process holds how many references
//                               to which entry, chained per entry.
//   links (kEntryCount)         EntryLink: the entry's neighbours in the list
//                               of live entries of its type.
//
// A new file is all zeros but its header: entries and references at or
// above the header's high-water marks have never been used and count as
// free, so laying out an arena touches one page, and every lookup walks
// only the entries of one type or the references of one entry.
//
// Extending it: add an EntryType, lay out its body as a struct that fits in
// Entry::body (static_assert it), allocate with Allocate() (choose whether
// the entry dies with its last reference) and read/write it only under a
// Lock. A change to any existing layout bumps kArenaVersion: a process that
// finds a file of another version replaces it with a fresh one (processes of
// the old layout keep their mapping of the old file).
//
// Lifetime: every in-process object that stands for an entry holds one
// reference of its process (AddRef/Release). An entry created with
// free_with_last_ref disappears when no live process holds a reference;
// references of processes that died are dropped whenever the entry is
// looked up and whenever the arena runs out of room (owner pids, checked
// with their start time so that a reused pid does not keep them alive).
#ifndef WIN32_MACHINE_KERNEL_OBJECTS_H_
#define WIN32_MACHINE_KERNEL_OBJECTS_H_

#include <pthread.h>
#include <time.h>

#include <cstdint>
#include <memory>
#include <string_view>

#include "win32/types.h"

namespace win32::kobj {

inline constexpr uint32_t kArenaVersion = 2;
inline constexpr uint32_t kHeaderBytes = 4096;
inline constexpr uint32_t kEntryCount = 2048;
inline constexpr uint32_t kRefCount = 8192;
inline constexpr uint32_t kEntryBodyBytes = 1008;
// The longest object name, in UTF-16 units (after the "Local\" prefix is
// dropped).
inline constexpr uint32_t kMaxNameLength = 260;
inline constexpr uint32_t kNoEntry = 0xFFFFFFFF;

enum class EntryType : uint32_t {
  kFree = 0,
  kEvent = 1,
  kMutex = 2,
  kProcess = 3,
  kFileShare = 4,
};
inline constexpr uint32_t kEntryTypeCount = 5;

// The body of an event or a mutex (a mutex without a name has an empty one).
struct NamedObject {
  uint32_t name_length;
  char16_t name[kMaxNameLength];
  union State {
    struct {
      uint32_t manual_reset;
      uint32_t signaled;
    } event;
    // Named mutexes: owner thread (pid, tid, the pid's start time),
    // recursion count and whether the owner died holding it.
    struct {
      int32_t owner_pid;
      uint32_t owner_tid;
      uint64_t owner_start_time;
      uint32_t recursion;
      uint32_t abandoned;
    } mutex;
    uint8_t raw[64];
  } state;
};

struct Entry {
  EntryType type;
  // Bumped at every allocation, so a holder of a stale index can tell.
  uint32_t serial;
  // Free: the free list's link (index + 1; 0 ends the list). In use: the
  // first of the entry's references (index + 1; 0 for none).
  uint32_t next_free;
  // kFreeWithLastRef, or 0 for entries with a lifetime of their own.
  uint32_t flags;
  union Body {
    NamedObject named;
    uint8_t raw[kEntryBodyBytes];
  } body;
};
inline constexpr uint32_t kFreeWithLastRef = 0x1;
static_assert(sizeof(NamedObject) <= kEntryBodyBytes);
static_assert(sizeof(Entry) == 1024);

struct Ref {
  uint32_t entry_plus_one;  // 0 = unused
  uint32_t count;
  int32_t pid;
  // The next reference of the same entry, or the next free one (index + 1;
  // 0 ends the chain).
  uint32_t next;
  uint64_t start_time;
};

struct EntryLink {
  uint32_t prev;  // index + 1; 0 at the head
  uint32_t next;  // index + 1; 0 at the end
};

struct ArenaHeader {
  char magic[8];
  uint32_t version;
  uint32_t header_bytes;
  uint32_t entry_bytes;
  uint32_t entry_count;
  uint32_t ref_count;
  uint32_t free_head;  // index + 1 of the first freed entry; 0 for none
  uint64_t wake_count;
  // Entries and references from these on have never been used.
  uint32_t entry_high;
  uint32_t ref_high;
  uint32_t free_ref_head;  // index + 1 of the first freed reference
  // The first live entry of each type (index + 1; 0 for none).
  uint32_t type_head[kEntryTypeCount];
  pthread_mutex_t mutex;
  pthread_cond_t cond;
};
static_assert(sizeof(ArenaHeader) <= kHeaderBytes);

class Arena {
 public:
  // The current machine's arena, mapped on first use and kept until the
  // machine is switched (objects keep the arena they were made in alive).
  // Null with the last error set when the file cannot be opened or mapped.
  static std::shared_ptr<Arena> Current();

  Arena(const Arena&) = delete;
  Arena& operator=(const Arena&) = delete;
  ~Arena();

  // Holds the arena mutex. A holder that died is detected (EOWNERDEAD): the
  // mutex is made consistent, references of dead processes are swept, and
  // recovered() says so.
  class Lock {
   public:
    explicit Lock(Arena& arena);
    Lock(const Lock&) = delete;
    Lock& operator=(const Lock&) = delete;
    ~Lock();
    Arena& arena() const { return arena_; }
    bool recovered() const { return recovered_; }

   private:
    Arena& arena_;
    bool recovered_ = false;
  };

  Entry* entry(uint32_t index);

  // The live entries of one type, under the lock: First gives the first
  // (kNoEntry when there is none), Next the one after |index|.
  uint32_t First(const Lock& lock, EntryType type) const;
  uint32_t Next(const Lock& lock, uint32_t index) const;

  // All below require |lock| of this arena.
  // The entry of a named object, or kNoEntry. Dead processes' references to
  // it are dropped first, and an entry nobody holds any more is freed.
  uint32_t FindNamed(const Lock& lock, std::u16string_view name);
  // A fresh entry of |type| with a zeroed body, or kNoEntry when full.
  uint32_t Allocate(const Lock& lock, EntryType type, uint32_t flags);
  // Counts one more reference of this process; false when the reference
  // table is full.
  bool AddRef(const Lock& lock, uint32_t index);
  // The same on behalf of another live process (a parent recording its new
  // child, whose reference must outlive the parent's handles).
  bool AddRefFor(const Lock& lock, uint32_t index, int32_t pid,
                 uint64_t start_time);
  // Drops one reference of this process; frees the entry when it was the
  // last one of any live process and the entry dies with its last reference.
  void Release(const Lock& lock, uint32_t index);
  // The number of references to |index| of live processes.
  uint32_t LiveRefCount(const Lock& lock, uint32_t index);
  // Drops the references of every dead process and frees what they held.
  void SweepDeadProcesses(const Lock& lock);
  // Wakes every waiter of the machine.
  void Broadcast(const Lock& lock);
  // Sleeps until a Broadcast or |deadline| (CLOCK_MONOTONIC; null for none).
  // False when the deadline passed. May return early.
  bool Wait(const Lock& lock, const timespec* deadline);

  // Copies the name into the entry (the caller checked its length).
  static void SetName(Entry* entry, std::u16string_view name);

 private:
  Arena(int fd, void* base, size_t size);
  static std::shared_ptr<Arena> Open();

  ArenaHeader* header() const { return static_cast<ArenaHeader*>(base_); }
  Ref* refs() const;
  EntryLink* links() const;
  void FreeEntry(uint32_t index);
  // A free reference slot taken off its list, or null when none is left.
  Ref* TakeFreeRef();
  // Unlinks |ref| (whose predecessor in its entry's chain is |prev|, null
  // at the head) and puts it back on the free list.
  void FreeRef(uint32_t entry_index, Ref* prev, Ref* ref);
  // |spare| is left allocated even when nobody references it (the entry
  // that a caller is about to reference).
  bool DropDeadRefs(uint32_t index_or_all, uint32_t spare = kNoEntry);

  int fd_;
  void* base_;
  size_t size_;
};

// The start time of process |pid| (clock ticks since boot), or 0 when it
// does not exist or has ended (a zombie counts as ended).
uint64_t ProcessStartTime(int32_t pid);
// Whether the process |pid| that started at |start_time| still runs.
bool IsProcessAlive(int32_t pid, uint64_t start_time);
// This process's own start time (read once, and again in a forked child).
uint64_t CurrentProcessStartTime();
// This process's id (asked once, and again in a forked child).
int32_t CurrentProcessId();

// Turns an object name into its arena key: "Local\" is dropped. Returns
// false when the name is too long.
bool NormalizeObjectName(std::u16string_view name, std::u16string* key);

}  // namespace win32::kobj

#endif  // WIN32_MACHINE_KERNEL_OBJECTS_H_
