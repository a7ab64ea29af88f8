#include "win32/machine/kernel_objects.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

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
constexpr size_t kRefsOffset = kEntriesOffset + size_t{kEntryCount} * sizeof(Entry);
constexpr size_t kArenaBytes = kRefsOffset + size_t{kRefCount} * sizeof(Ref);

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
         header->entry_count == kEntryCount &&
         header->ref_count == kRefCount;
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

  auto* entries =
      reinterpret_cast<Entry*>(static_cast<char*>(base) + kEntriesOffset);
  for (uint32_t i = 0; i < kEntryCount; ++i) {
    entries[i].next_free = i + 1 < kEntryCount ? i + 2 : 0;
  }
  header->free_head = 1;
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
  return reinterpret_cast<Entry*>(static_cast<char*>(base_) +
                                  kEntriesOffset) +
         index;
}

Ref* Arena::refs() const {
  return reinterpret_cast<Ref*>(static_cast<char*>(base_) + kRefsOffset);
}

void Arena::SetName(Entry* entry, std::u16string_view name) {
  NamedObject& named = entry->body.named;
  named.name_length = static_cast<uint32_t>(name.size());
  memcpy(named.name, name.data(), name.size() * sizeof(char16_t));
  entry->flags |= kNamedEntry;
}

uint32_t Arena::FindNamed(const Lock& lock, std::u16string_view name) {
  (void)lock;
  for (uint32_t i = 0; i < kEntryCount; ++i) {
    Entry* e = entry(i);
    if (e->type == EntryType::kFree || !(e->flags & kNamedEntry)) continue;
    const NamedObject& named = e->body.named;
    if (named.name_length != name.size() ||
        memcmp(named.name, name.data(), name.size() * sizeof(char16_t)) !=
            0) {
      continue;
    }
    DropDeadRefs(i);
    return e->type == EntryType::kFree ? kNoEntry : i;
  }
  return kNoEntry;
}

uint32_t Arena::Allocate(const Lock& lock, EntryType type, uint32_t flags) {
  ArenaHeader* h = header();
  if (h->free_head == 0) SweepDeadProcesses(lock);
  if (h->free_head == 0) return kNoEntry;
  const uint32_t index = h->free_head - 1;
  Entry* e = entry(index);
  h->free_head = e->next_free;
  const uint32_t serial = e->serial + 1;
  memset(e, 0, sizeof(Entry));
  e->serial = serial;
  e->flags = flags;
  e->type = type;
  return index;
}

void Arena::FreeEntry(uint32_t index) {
  Entry* e = entry(index);
  e->type = EntryType::kFree;
  e->flags = 0;
  e->next_free = header()->free_head;
  header()->free_head = index + 1;
}

bool Arena::AddRef(const Lock& lock, uint32_t index) {
  return AddRefFor(lock, index, getpid(), CurrentProcessStartTime());
}

bool Arena::AddRefFor(const Lock& lock, uint32_t index, int32_t pid,
                      uint64_t start) {
  for (int pass = 0; pass < 2; ++pass) {
    Ref* free_slot = nullptr;
    Ref* all = refs();
    for (uint32_t i = 0; i < kRefCount; ++i) {
      Ref& r = all[i];
      if (r.entry_plus_one == 0) {
        if (!free_slot) free_slot = &r;
      } else if (r.entry_plus_one == index + 1 && r.pid == pid &&
                 r.start_time == start) {
        ++r.count;
        return true;
      }
    }
    if (free_slot) {
      free_slot->count = 1;
      free_slot->pid = pid;
      free_slot->start_time = start;
      free_slot->entry_plus_one = index + 1;
      return true;
    }
    SweepDeadProcesses(lock);
  }
  return false;
}

void Arena::Release(const Lock& lock, uint32_t index) {
  const int32_t pid = getpid();
  const uint64_t start = CurrentProcessStartTime();
  Ref* all = refs();
  for (uint32_t i = 0; i < kRefCount; ++i) {
    Ref& r = all[i];
    if (r.entry_plus_one == index + 1 && r.pid == pid &&
        r.start_time == start) {
      if (--r.count == 0) r.entry_plus_one = 0;
      break;
    }
  }
  Entry* e = entry(index);
  if (e->type != EntryType::kFree && (e->flags & kFreeWithLastRef) &&
      LiveRefCount(lock, index) == 0) {
    FreeEntry(index);
  }
}

uint32_t Arena::LiveRefCount(const Lock& lock, uint32_t index) {
  (void)lock;
  DropDeadRefs(index);
  uint32_t count = 0;
  Ref* all = refs();
  for (uint32_t i = 0; i < kRefCount; ++i) {
    if (all[i].entry_plus_one == index + 1) count += all[i].count;
  }
  return count;
}

void Arena::SweepDeadProcesses(const Lock& lock) {
  (void)lock;
  DropDeadRefs(kNoEntry);
}

// Drops the references of dead processes (to |only| or, for kNoEntry, to
// any entry) and frees the entries that thereby lost their last reference.
// A full sweep also frees dying-with-last-reference entries that nobody
// references at all (left by a process that died between allocating an
// entry and referencing it).
bool Arena::DropDeadRefs(uint32_t only) {
  const int32_t self = getpid();
  const uint64_t self_start = CurrentProcessStartTime();
  std::unordered_map<int64_t, bool> alive;  // keyed by pid
  std::vector<uint32_t> touched;
  Ref* all = refs();
  for (uint32_t i = 0; i < kRefCount; ++i) {
    Ref& r = all[i];
    if (r.entry_plus_one == 0) continue;
    if (r.pid == self && r.start_time == self_start) continue;
    if (only != kNoEntry && r.entry_plus_one != only + 1) continue;
    auto it = alive.find(r.pid);
    if (it == alive.end()) {
      it = alive.emplace(r.pid, IsProcessAlive(r.pid, r.start_time)).first;
    } else if (it->second) {
      // Same pid, possibly another start time (a reused pid).
      it->second = IsProcessAlive(r.pid, r.start_time);
    }
    if (!it->second) {
      touched.push_back(r.entry_plus_one - 1);
      r.entry_plus_one = 0;
      r.count = 0;
    }
  }
  if (touched.empty() && only != kNoEntry) return false;
  std::vector<uint32_t> counts(kEntryCount, 0);
  for (uint32_t i = 0; i < kRefCount; ++i) {
    if (all[i].entry_plus_one) counts[all[i].entry_plus_one - 1] += 1;
  }
  auto maybe_free = [&](uint32_t index) {
    Entry* e = entry(index);
    if (e->type != EntryType::kFree && (e->flags & kFreeWithLastRef) &&
        counts[index] == 0) {
      FreeEntry(index);
    }
  };
  if (only == kNoEntry) {
    for (uint32_t i = 0; i < kEntryCount; ++i) maybe_free(i);
  } else {
    maybe_free(only);
  }
  return !touched.empty();
}

void Arena::Broadcast(const Lock& lock) {
  (void)lock;
  ++header()->wake_count;
  pthread_cond_broadcast(&header()->cond);
}

bool Arena::Wait(const Lock& lock, const timespec* deadline) {
  (void)lock;
  ArenaHeader* h = header();
  const int result =
      deadline ? pthread_cond_timedwait(&h->cond, &h->mutex, deadline)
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
  const uint64_t actual = ProcessStartTime(pid);
  return actual != 0 && actual == start_time;
}

uint64_t CurrentProcessStartTime() {
  // Cached per pid: a forked child reads its own.
  static std::atomic<int64_t> cached_pid{0};
  static std::atomic<uint64_t> cached_start{0};
  const int32_t pid = getpid();
  if (cached_pid.load(std::memory_order_acquire) == pid) {
    return cached_start.load(std::memory_order_relaxed);
  }
  const uint64_t start = ProcessStartTime(pid);
  cached_start.store(start, std::memory_order_relaxed);
  cached_pid.store(pid, std::memory_order_release);
  return start;
}

bool NormalizeObjectName(std::u16string_view name, std::u16string* key) {
  constexpr std::u16string_view kLocal = u"Local\\";
  if (name.substr(0, kLocal.size()) == kLocal) name.remove_prefix(kLocal.size());
  if (name.size() > kMaxNameLength) return false;
  key->assign(name);
  return true;
}

}  // namespace win32::kobj
