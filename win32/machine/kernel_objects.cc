#include "win32/machine/kernel_objects.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <mutex>
#include <string>

#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>

#include "win32/errors.h"
#include "win32/kernel32/last_error.h"
#include "win32/machine/machine.h"

namespace win32::kobj {

namespace {

constexpr char kMagic[8] = {'W', '3', '2', 'K', 'O', 'B', 'J', '\0'};
constexpr char kArenaFileName[] = "/kernel_objects.arena";
// Entries that carry a NamedObject body with a name.
constexpr uint32_t kNamedEntry = 0x2;
constexpr size_t kEntriesOffset = kHeaderBytes;
constexpr size_t kRefsOffset =
    kEntriesOffset + size_t{kEntryCount} * sizeof(Entry);
constexpr size_t kLinksOffset = kRefsOffset + size_t{kRefCount} * sizeof(Ref);
constexpr size_t kArenaBytes =
    kLinksOffset + size_t{kEntryCount} * sizeof(EntryLink);

std::mutex& CurrentLock() {
  static std::mutex* lock = new std::mutex;
  return *lock;
}

std::shared_ptr<Arena>& CurrentArena() {
  static std::shared_ptr<Arena>* arena = new std::shared_ptr<Arena>;
  return *arena;
}

void DropCurrentArena() {
  std::shared_ptr<Arena> old;
  {
    std::lock_guard<std::mutex> guard(CurrentLock());
    old.swap(CurrentArena());
  }
}

bool HeaderMatches(const ArenaHeader* header) {
  return memcmp(header->magic, kMagic, sizeof(kMagic)) == 0 &&
         header->version == kArenaVersion &&
         header->header_bytes == kHeaderBytes &&
         header->entry_bytes == sizeof(Entry) &&
         header->entry_count == kEntryCount && header->ref_count == kRefCount;
}

// Lays out a fresh arena in the zero-filled mapping |base|.
bool InitializeArena(void* base) {
  auto* header = static_cast<ArenaHeader*>(base);
  pthread_mutexattr_t mutex_attr;
  pthread_mutexattr_init(&mutex_attr);
  pthread_mutexattr_setpshared(&mutex_attr, PTHREAD_PROCESS_SHARED);
  pthread_mutexattr_setrobust(&mutex_attr, PTHREAD_MUTEX_ROBUST);
  const int mutex_result = pthread_mutex_init(&header->mutex, &mutex_attr);
  pthread_mutexattr_destroy(&mutex_attr);
  pthread_condattr_t cond_attr;
  pthread_condattr_init(&cond_attr);
  pthread_condattr_setpshared(&cond_attr, PTHREAD_PROCESS_SHARED);
  pthread_condattr_setclock(&cond_attr, CLOCK_MONOTONIC);
  const int cond_result = pthread_cond_init(&header->cond, &cond_attr);
  pthread_condattr_destroy(&cond_attr);
  if (mutex_result != 0 || cond_result != 0) return false;

  // Everything else starts as the file's zeros: no entry or reference used
  // yet, every list empty. Nothing beyond this page is touched.
  header->free_head = 0;
  header->entry_high = 0;
  header->ref_high = 0;
  header->free_ref_head = 0;
  header->version = kArenaVersion;
  header->header_bytes = kHeaderBytes;
  header->entry_bytes = sizeof(Entry);
  header->entry_count = kEntryCount;
  header->ref_count = kRefCount;
  // The magic goes last: a process that died half-way leaves a file that
  // the next opener recognises as unfinished and replaces.
  memcpy(header->magic, kMagic, sizeof(kMagic));
  return true;
}

bool SameFile(int fd, const std::string& path) {
  struct stat by_fd;
  struct stat by_path;
  return fstat(fd, &by_fd) == 0 && stat(path.c_str(), &by_path) == 0 &&
         by_fd.st_dev == by_path.st_dev && by_fd.st_ino == by_path.st_ino;
}

}  // namespace

std::shared_ptr<Arena> Arena::Current() {
  static const bool hooked = [] {
    machine::AddResetHook(&DropCurrentArena);
    return true;
  }();
  (void)hooked;
  std::lock_guard<std::mutex> guard(CurrentLock());
  std::shared_ptr<Arena>& current = CurrentArena();
  if (!current) current = Open();
  return current;
}

std::shared_ptr<Arena> Arena::Open() {
  const std::string path = machine::Root() + kArenaFileName;
  // Opening, checking and (re)initialising happen under an exclusive file
  // lock, so exactly one process lays out a new arena.
  for (int attempt = 0; attempt < 4; ++attempt) {
    const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0) {
      SetLastErrorFromErrno();
      return nullptr;
    }
    if (flock(fd, LOCK_EX) != 0 || !SameFile(fd, path)) {
      // Replaced by another process meanwhile: open the new one.
      close(fd);
      continue;
    }
    struct stat st;
    if (fstat(fd, &st) != 0) {
      SetLastErrorFromErrno();
      close(fd);
      return nullptr;
    }
    const bool fresh = st.st_size == 0;
    if (fresh && ftruncate(fd, kArenaBytes) != 0) {
      SetLastErrorFromErrno();
      close(fd);
      return nullptr;
    }
    if (!fresh && static_cast<size_t>(st.st_size) != kArenaBytes) {
      unlink(path.c_str());
      close(fd);
      continue;
    }
    void* base =
        mmap(nullptr, kArenaBytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (base == MAP_FAILED) {
      SetLastErrorFromErrno();
      close(fd);
      return nullptr;
    }
    bool ok = fresh ? InitializeArena(base)
                    : HeaderMatches(static_cast<ArenaHeader*>(base));
    if (!ok) {
      // Another layout, or a creator that died before finishing: start over
      // with a new file; processes still mapping the old one keep it.
      munmap(base, kArenaBytes);
      unlink(path.c_str());
      close(fd);
      continue;
    }
    flock(fd, LOCK_UN);
    return std::shared_ptr<Arena>(new Arena(fd, base, kArenaBytes));
  }
  SetLastError(ERROR_GEN_FAILURE);
  return nullptr;
}

Arena::Arena(int fd, void* base, size_t size)
    : fd_(fd), base_(base), size_(size) {}

Arena::~Arena() {
  munmap(base_, size_);
  close(fd_);
}

Arena::Lock::Lock(Arena& arena) : arena_(arena) {
  const int result = pthread_mutex_lock(&arena.header()->mutex);
  if (result == EOWNERDEAD) {
    // A process died inside the arena. Each update is ordered so that the
    // data stays usable; what it held is reclaimed now.
    pthread_mutex_consistent(&arena.header()->mutex);
    recovered_ = true;
    arena.DropDeadRefs(kNoEntry);
  } else if (result != 0) {
    fprintf(stderr, "kernel-object arena lock failed: %d\n", result);
    abort();
  }
}

Arena::Lock::~Lock() { pthread_mutex_unlock(&arena_.header()->mutex); }

Entry* Arena::entry(uint32_t index) {
  return reinterpret_cast<Entry*>(static_cast<char*>(base_) + kEntriesOffset) +
         index;
}

Ref* Arena::refs() const {
  return reinterpret_cast<Ref*>(static_cast<char*>(base_) + kRefsOffset);
}

EntryLink* Arena::links() const {
  return reinterpret_cast<EntryLink*>(static_cast<char*>(base_) + kLinksOffset);
}

uint32_t Arena::First(const Lock& lock, EntryType type) const {
  (void)lock;
  const uint32_t head = header()->type_head[static_cast<uint32_t>(type)];
  return head ? head - 1 : kNoEntry;
}

uint32_t Arena::Next(const Lock& lock, uint32_t index) const {
  (void)lock;
  const uint32_t next = links()[index].next;
  return next ? next - 1 : kNoEntry;
}

void Arena::SetName(Entry* entry, std::u16string_view name) {
  NamedObject& named = entry->body.named;
  named.name_length = static_cast<uint32_t>(name.size());
  memcpy(named.name, name.data(), name.size() * sizeof(char16_t));
  entry->flags |= kNamedEntry;
}

uint32_t Arena::FindNamed(const Lock& lock, std::u16string_view name) {
  for (EntryType type : {EntryType::kEvent, EntryType::kMutex}) {
    for (uint32_t i = First(lock, type); i != kNoEntry; i = Next(lock, i)) {
      Entry* e = entry(i);
      if (!(e->flags & kNamedEntry)) continue;
      const NamedObject& named = e->body.named;
      if (named.name_length != name.size() ||
          memcmp(named.name, name.data(), name.size() * sizeof(char16_t)) !=
              0) {
        continue;
      }
      DropDeadRefs(i);
      return e->type == EntryType::kFree ? kNoEntry : i;
    }
  }
  return kNoEntry;
}

uint32_t Arena::Allocate(const Lock& lock, EntryType type, uint32_t flags) {
  ArenaHeader* h = header();
  uint32_t index = kNoEntry;
  for (int pass = 0; pass < 2 && index == kNoEntry; ++pass) {
    if (h->free_head != 0) {
      index = h->free_head - 1;
      h->free_head = entry(index)->next_free;
    } else if (h->entry_high < kEntryCount) {
      index = h->entry_high++;
    } else if (pass == 0) {
      SweepDeadProcesses(lock);
    }
  }
  if (index == kNoEntry) return kNoEntry;
  Entry* e = entry(index);
  const uint32_t serial = e->serial + 1;
  memset(e, 0, sizeof(Entry));
  e->serial = serial;
  e->flags = flags;
  e->type = type;
  uint32_t& head = h->type_head[static_cast<uint32_t>(type)];
  EntryLink& link = links()[index];
  link.prev = 0;
  link.next = head;
  if (head) links()[head - 1].prev = index + 1;
  head = index + 1;
  return index;
}

void Arena::FreeEntry(uint32_t index) {
  Entry* e = entry(index);
  // Freeing twice would link the entry into the free list twice, and two
  // later allocations would share it.
  if (e->type == EntryType::kFree) return;
  while (e->next_free) FreeRef(index, nullptr, &refs()[e->next_free - 1]);
  // Out of its type's list; its own links stay, so that a walk of the list
  // that stands on it can still go on.
  EntryLink& link = links()[index];
  if (link.prev) {
    links()[link.prev - 1].next = link.next;
  } else {
    header()->type_head[static_cast<uint32_t>(e->type)] = link.next;
  }
  if (link.next) links()[link.next - 1].prev = link.prev;
  e->type = EntryType::kFree;
  e->flags = 0;
  e->next_free = header()->free_head;
  header()->free_head = index + 1;
}

Ref* Arena::TakeFreeRef() {
  ArenaHeader* h = header();
  if (h->free_ref_head) {
    Ref* ref = &refs()[h->free_ref_head - 1];
    h->free_ref_head = ref->next;
    return ref;
  }
  if (h->ref_high < kRefCount) return &refs()[h->ref_high++];
  return nullptr;
}

void Arena::FreeRef(uint32_t entry_index, Ref* prev, Ref* ref) {
  if (prev) {
    prev->next = ref->next;
  } else {
    entry(entry_index)->next_free = ref->next;
  }
  ref->entry_plus_one = 0;
  ref->count = 0;
  ref->next = header()->free_ref_head;
  header()->free_ref_head = static_cast<uint32_t>(ref - refs()) + 1;
}

bool Arena::AddRef(const Lock& lock, uint32_t index) {
  return AddRefFor(lock, index, CurrentProcessId(), CurrentProcessStartTime());
}

bool Arena::AddRefFor(const Lock& lock, uint32_t index, int32_t pid,
                      uint64_t start) {
  (void)lock;
  Entry* e = entry(index);
  Ref* all = refs();
  for (uint32_t r = e->next_free; r; r = all[r - 1].next) {
    Ref& ref = all[r - 1];
    if (ref.pid == pid && ref.start_time == start) {
      ++ref.count;
      return true;
    }
  }
  Ref* slot = TakeFreeRef();
  if (!slot) {
    DropDeadRefs(kNoEntry, index);
    slot = TakeFreeRef();
  }
  if (!slot) return false;
  slot->count = 1;
  slot->pid = pid;
  slot->start_time = start;
  slot->entry_plus_one = index + 1;
  slot->next = e->next_free;
  e->next_free = static_cast<uint32_t>(slot - all) + 1;
  return true;
}

void Arena::Release(const Lock& lock, uint32_t index) {
  const int32_t pid = CurrentProcessId();
  const uint64_t start = CurrentProcessStartTime();
  Entry* e = entry(index);
  if (e->type == EntryType::kFree) return;
  Ref* all = refs();
  Ref* prev = nullptr;
  for (uint32_t r = e->next_free; r; r = all[r - 1].next) {
    Ref& ref = all[r - 1];
    if (ref.pid == pid && ref.start_time == start) {
      if (--ref.count == 0) FreeRef(index, prev, &ref);
      break;
    }
    prev = &ref;
  }
  if (!(e->flags & kFreeWithLastRef)) return;
  // Counting drops the references of dead holders, and that alone may free
  // the entry already.
  if (LiveRefCount(lock, index) == 0) FreeEntry(index);
}

uint32_t Arena::LiveRefCount(const Lock& lock, uint32_t index) {
  (void)lock;
  DropDeadRefs(index);
  uint32_t count = 0;
  Entry* e = entry(index);
  if (e->type == EntryType::kFree) return 0;
  Ref* all = refs();
  for (uint32_t r = e->next_free; r; r = all[r - 1].next) {
    count += all[r - 1].count;
  }
  return count;
}

void Arena::SweepDeadProcesses(const Lock& lock) {
  (void)lock;
  DropDeadRefs(kNoEntry);
}

namespace {

// Whether holders are alive, asked at most once per holder during one
// sweep, without allocating (the arena lock is held).
class LivenessMemo {
 public:
  bool IsAlive(int32_t pid, uint64_t start_time) {
    for (size_t i = 0; i < size_; ++i) {
      if (seen_[i].pid == pid && seen_[i].start_time == start_time) {
        return seen_[i].alive;
      }
    }
    const bool alive = IsProcessAlive(pid, start_time);
    if (size_ < std::size(seen_)) seen_[size_++] = {pid, start_time, alive};
    return alive;
  }

 private:
  struct Seen {
    int32_t pid;
    uint64_t start_time;
    bool alive;
  };
  Seen seen_[64];
  size_t size_ = 0;
};

}  // namespace

// Drops the references of dead processes (to |only| or, for kNoEntry, to
// any entry) and frees the entries that thereby lost their last reference.
// A full sweep also frees dying-with-last-reference entries that nobody
// references at all (left by a process that died between allocating an
// entry and referencing it), except |spare|.
bool Arena::DropDeadRefs(uint32_t only, uint32_t spare) {
  const int32_t self = CurrentProcessId();
  const uint64_t self_start = CurrentProcessStartTime();
  // A process is its pid and its start time: a reused pid with a dead
  // holder's references is another process.
  LivenessMemo memo;
  Ref* all = refs();
  bool dropped_any = false;
  // Drops the dead references of entry |index|; true when it dropped one.
  auto drop_in = [&](uint32_t index) {
    bool dropped = false;
    Ref* prev = nullptr;
    for (uint32_t r = entry(index)->next_free; r;) {
      Ref& ref = all[r - 1];
      r = ref.next;
      if ((ref.pid == self && ref.start_time == self_start) ||
          memo.IsAlive(ref.pid, ref.start_time)) {
        prev = &ref;
        continue;
      }
      FreeRef(index, prev, &ref);
      dropped = true;
    }
    return dropped;
  };
  auto maybe_free = [&](uint32_t index) {
    Entry* e = entry(index);
    if (e->type != EntryType::kFree && (e->flags & kFreeWithLastRef) &&
        e->next_free == 0 && index != spare) {
      FreeEntry(index);
    }
  };
  if (only != kNoEntry) {
    if (entry(only)->type == EntryType::kFree || !drop_in(only)) return false;
    maybe_free(only);
    return true;
  }
  const uint32_t high = header()->entry_high;
  for (uint32_t i = 0; i < high; ++i) {
    if (entry(i)->type == EntryType::kFree) continue;
    if (drop_in(i)) dropped_any = true;
    maybe_free(i);
  }
  return dropped_any;
}

void Arena::Broadcast(const Lock& lock) {
  (void)lock;
  ++header()->wake_count;
  pthread_cond_broadcast(&header()->cond);
}

bool Arena::Wait(const Lock& lock, const timespec* deadline) {
  (void)lock;
  ArenaHeader* h = header();
  const int result = deadline
                         ? pthread_cond_timedwait(&h->cond, &h->mutex, deadline)
                         : pthread_cond_wait(&h->cond, &h->mutex);
  if (result == EOWNERDEAD) {
    pthread_mutex_consistent(&h->mutex);
    DropDeadRefs(kNoEntry);
  }
  return result != ETIMEDOUT;
}

uint64_t ProcessStartTime(int32_t pid) {
  char path[64];
  snprintf(path, sizeof(path), "/proc/%d/stat", pid);
  FILE* file = fopen(path, "re");
  if (!file) return 0;
  char buffer[1024];
  const size_t length = fread(buffer, 1, sizeof(buffer) - 1, file);
  fclose(file);
  buffer[length] = '\0';
  // The command name may hold spaces and parentheses; fields resume after
  // the last ')'. Then: state (field 3) ... start time (field 22).
  const char* p = strrchr(buffer, ')');
  if (!p) return 0;
  ++p;
  char state = 0;
  uint64_t start = 0;
  int field = 2;
  while (*p && field < 22) {
    while (*p == ' ') ++p;
    ++field;
    if (field == 3) state = *p;
    if (field == 22) start = strtoull(p, nullptr, 10);
    while (*p && *p != ' ') ++p;
  }
  if (state == 'Z' || state == 'X' || field != 22) return 0;
  return start;
}

bool IsProcessAlive(int32_t pid, uint64_t start_time) {
  if (pid <= 0) return false;
  // No process of that id at all: ended, and no need to read /proc.
  if (kill(pid, 0) != 0 && errno == ESRCH) return false;
  const uint64_t actual = ProcessStartTime(pid);
  return actual != 0 && actual == start_time;
}

namespace {

// This process's identity, asked once; a forked child forgets it.
std::atomic<int32_t> g_own_pid{0};
std::atomic<uint64_t> g_own_start{0};

void ForgetOwnIdentity() {
  g_own_pid.store(0, std::memory_order_relaxed);
  g_own_start.store(0, std::memory_order_relaxed);
}

}  // namespace

int32_t CurrentProcessId() {
  int32_t pid = g_own_pid.load(std::memory_order_acquire);
  if (pid != 0) return pid;
  static const bool registered = [] {
    pthread_atfork(nullptr, nullptr, &ForgetOwnIdentity);
    return true;
  }();
  (void)registered;
  pid = getpid();
  g_own_pid.store(pid, std::memory_order_release);
  return pid;
}

uint64_t CurrentProcessStartTime() {
  uint64_t start = g_own_start.load(std::memory_order_acquire);
  if (start != 0) return start;
  start = ProcessStartTime(CurrentProcessId());
  g_own_start.store(start, std::memory_order_release);
  return start;
}

bool NormalizeObjectName(std::u16string_view name, std::u16string* key) {
  constexpr std::u16string_view kLocal = u"Local\\";
  if (name.substr(0, kLocal.size()) == kLocal)
    name.remove_prefix(kLocal.size());
  if (name.size() > kMaxNameLength) return false;
  key->assign(name);
  return true;
}

}  // namespace win32::kobj
