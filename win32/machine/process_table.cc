/*
 * Keeps one fixed-size record per process in entries of the shared kernel-object arena, keyed by
 * pid together with start time so that a reused host pid is told apart. A RecordRef holds one
 * reference on an entry for its lifetime and releases it when destroyed. A process registers
 * itself lazily through CurrentRecord, while RegisterChild lets a parent fill in a child's record.
 * Each read copies raw records under the arena lock, and IsProcessAlive runs only after that lock
 * is released.
 */
#include "win32/machine/process_table.h"

#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <iterator>
#include <mutex>

#include <sys/stat.h>

#include "win32/errors.h"
#include "win32/kernel32/last_error.h"
#include "win32/kernel32/module.h"
#include "win32/machine/kernel_objects.h"
#include "win32/machine/machine.h"
#include "win32/machine/text.h"
#include "win32/machine/token.h"

namespace win32::process_table {

namespace {

// The body of an arena entry of type kProcess.
struct ProcessRecord {
  // A plain struct of fixed-width fields, because it lives in arena memory shared with other
  // processes. The strings carry their own lengths and no terminator.
  int32_t pid;
  uint32_t parent_pid;
  uint64_t start_time;
  uint64_t creation_time;
  uint64_t exit_time;
  uint64_t image_device;
  uint64_t image_inode;
  uint32_t exit_recorded;
  uint32_t exit_code;
  uint32_t elevated;
  uint32_t integrity_rid;
  uint32_t elevation_type;
  uint32_t user_sid_length;
  char16_t user_sid[68];
  uint32_t image_length;
  char16_t image[kMaxImagePathLength];
};
// A record must fit the body of one arena entry.
static_assert(sizeof(ProcessRecord) <= kobj::kEntryBodyBytes);

ProcessRecord& RecordOf(kobj::Entry* entry) {
  return *reinterpret_cast<ProcessRecord*>(entry->body.raw);
}

// Copies at most |capacity| units and stores the count kept, writing no terminator. For example, a
// 400-unit image path keeps its first 380 units.
void CopyText(std::u16string_view text, char16_t* out, uint32_t* length,
              size_t capacity) {
  const size_t n = std::min(text.size(), capacity);
  memcpy(out, text.data(), n * sizeof(char16_t));
  *length = static_cast<uint32_t>(n);
}

// A user SID longer than the 68 units the record holds is cut like any other text.
void WriteToken(ProcessRecord& record, const TokenSummary& token) {
  record.elevated = token.elevated;
  record.integrity_rid = token.integrity_rid;
  record.elevation_type = token.elevation_type;
  CopyText(token.user_sid, record.user_sid, &record.user_sid_length,
           std::size(record.user_sid));
}

// Turns a raw copy into ProcessInfo. Because alive is asked of the host here, callers pass a copy
// taken under the lock and call this after releasing it.
ProcessInfo InfoOf(const ProcessRecord& record) {
  ProcessInfo info;
  info.pid = static_cast<DWORD>(record.pid);
  info.parent_pid = record.parent_pid;
  info.start_time = record.start_time;
  info.creation_time = record.creation_time;
  info.exit_time = record.exit_time;
  info.exit_recorded = record.exit_recorded != 0;
  info.exit_code = record.exit_code;
  info.token.elevated = record.elevated != 0;
  info.token.integrity_rid = record.integrity_rid;
  info.token.elevation_type = record.elevation_type;
  info.token.user_sid.assign(record.user_sid, record.user_sid_length);
  info.image_path.assign(record.image, record.image_length);
  info.image_device = record.image_device;
  info.image_inode = record.image_inode;
  info.alive = kobj::IsProcessAlive(record.pid, record.start_time);
  return info;
}

// The entry of (pid, start_time), or kNoEntry.
uint32_t FindRecord(kobj::Arena& arena, const kobj::Arena::Lock& lock,
                    int32_t pid, uint64_t start_time) {
  // A linear scan of the process entries. A match needs both pid and start time, so a reused pid
  // does not find its predecessor's record.
  for (uint32_t i = arena.First(lock, kobj::EntryType::kProcess);
       i != kobj::kNoEntry; i = arena.Next(lock, i)) {
    const ProcessRecord& r = RecordOf(arena.entry(i));
    if (r.pid == pid && r.start_time == start_time) return i;
  }
  return kobj::kNoEntry;
}

// The boot time in seconds since the Unix epoch, read once from the "btime" line of /proc/stat and
// cached. It is 0 when the file or the line is missing.
uint64_t BootTimeSeconds() {
  static const uint64_t boot = [] {
    uint64_t seconds = 0;
    if (FILE* file = fopen("/proc/stat", "re")) {
      char line[256];
      while (fgets(line, sizeof(line), file)) {
        if (sscanf(line, "btime %lu", &seconds) == 1) break;
      }
      fclose(file);
    }
    return seconds;
  }();
  return boot;
}

// Seconds from the FILETIME epoch to the Unix epoch. Times ten million, it equals the 100-ns
// offset that FileTimeNow in the registry code uses.
constexpr uint64_t kFileTimeEpochOffsetSeconds = 11644473600ULL;

// Allocated and never freed, so the lock and the pointer below stay usable however late in process
// exit they are reached.
std::mutex& SelfLock() {
  static std::mutex* lock = new std::mutex;
  return *lock;
}

std::shared_ptr<RecordRef>& SelfRecord() {
  static std::shared_ptr<RecordRef>* self = new std::shared_ptr<RecordRef>;
  return *self;
}

// The old pointer moves into a local declared before the guard, so it is destroyed after the mutex
// is released. This matters because the RecordRef destructor takes the arena lock.
void ForgetSelfRecord() {
  std::shared_ptr<RecordRef> old;
  std::lock_guard<std::mutex> guard(SelfLock());
  old.swap(SelfRecord());
}

// Host facts are gathered before the arena lock is taken. A record that already exists, because a
// parent registered this process, is reused as it is; otherwise a new entry is filled in. Either
// way, this process adds one reference, held by the returned RecordRef.
std::shared_ptr<RecordRef> RegisterSelf(std::shared_ptr<kobj::Arena> arena) {
  const int32_t pid = getpid();
  const uint64_t start = kobj::CurrentProcessStartTime();
  struct stat image;
  const bool have_image = stat("/proc/self/exe", &image) == 0;
  const std::u16string image_path = GetModuleFileNameForProcess();
  const TokenSummary token = SummaryOfCurrentToken();

  kobj::Arena::Lock lock(*arena);
  uint32_t index = FindRecord(*arena, lock, pid, start);
  bool fresh = false;
  if (index == kobj::kNoEntry) {
    index = arena->Allocate(lock, kobj::EntryType::kProcess,
                            kobj::kFreeWithLastRef);
    if (index == kobj::kNoEntry) {
      SetLastError(ERROR_NOT_ENOUGH_MEMORY);
      return nullptr;
    }
    fresh = true;
    ProcessRecord& r = RecordOf(arena->entry(index));
    r.pid = pid;
    r.parent_pid = static_cast<uint32_t>(getppid());
    r.start_time = start;
    r.creation_time = CreationTimeFromStartTime(start);
    if (have_image) {
      r.image_device = image.st_dev;
      r.image_inode = image.st_ino;
    }
    CopyText(image_path, r.image, &r.image_length, kMaxImagePathLength);
    WriteToken(r, token);
  }
  // When the reference fails, an entry allocated by this call is given back, while an existing one
  // is left to its other holders.
  if (!arena->AddRef(lock, index)) {
    if (fresh) arena->Release(lock, index);
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  return std::make_shared<RecordRef>(arena, index, pid, start);
}

}  // namespace

// Elevated maps to high integrity and full elevation; limited maps to medium and limited. The user
// SID stays empty.
TokenSummary SummaryFor(bool elevated) {
  TokenSummary token;
  token.elevated = elevated;
  token.integrity_rid = elevated ? kIntegrityHigh : kIntegrityMedium;
  token.elevation_type = elevated ? kElevationTypeFull : kElevationTypeLimited;
  return token;
}

TokenSummary SummaryOfSettings(const TokenSettings& settings) {
  TokenSummary token;
  token.elevated = settings.IsElevated();
  token.integrity_rid = settings.IntegrityRid();
  token.elevation_type = settings.ElevationType();
  token.user_sid = settings.user_sid;
  return token;
}

TokenSummary SummaryOfCurrentToken() {
  return SummaryOfSettings(CurrentTokenSettings());
}

// Start time is in clock ticks since boot. For example, with 100 ticks a second, boot at 1,000 s
// and start 12,345: seconds = 1,000 + 123 = 1,123 and fraction = 45, so the result is (1,123 +
// offset) × 10^7 + 4,500,000. When sysconf fails, 100 ticks a second is assumed.
uint64_t CreationTimeFromStartTime(uint64_t start_time) {
  static const long ticks = sysconf(_SC_CLK_TCK);
  const uint64_t per_second = ticks > 0 ? static_cast<uint64_t>(ticks) : 100;
  const uint64_t seconds = BootTimeSeconds() + start_time / per_second;
  const uint64_t fraction = start_time % per_second;
  return (seconds + kFileTimeEpochOffsetSeconds) * 10000000ULL +
         fraction * 10000000ULL / per_second;
}

// Real time in 100-ns ticks since the FILETIME epoch. Nanoseconds are truncated, so 250 ns adds 2.
uint64_t NowFileTime() {
  timespec now;
  clock_gettime(CLOCK_REALTIME, &now);
  return (static_cast<uint64_t>(now.tv_sec) + kFileTimeEpochOffsetSeconds) *
             10000000ULL +
         static_cast<uint64_t>(now.tv_nsec) / 100;
}

RecordRef::RecordRef(std::shared_ptr<kobj::Arena> arena, uint32_t index,
                     int32_t pid, uint64_t start_time)
    : arena_(std::move(arena)), index_(index), pid_(pid),
      start_time_(start_time) {}

// Each RecordRef gives back exactly the one arena reference its builder took for it.
RecordRef::~RecordRef() {
  kobj::Arena::Lock lock(*arena_);
  arena_->Release(lock, index_);
}

const void* RecordRef::identity() const { return arena_->entry(index_); }

// The whole record is copied under the lock, and the conversion, liveness check included, runs
// after the lock is released.
ProcessInfo RecordRef::Read() const {
  ProcessRecord copy;
  {
    kobj::Arena::Lock lock(*arena_);
    copy = RecordOf(arena_->entry(index_));
  }
  return InfoOf(copy);
}

// The first recorded code wins, and later calls change nothing and return false. A recorded exit
// is followed by a broadcast on the arena.
bool RecordRef::RecordExit(DWORD code) {
  kobj::Arena::Lock lock(*arena_);
  ProcessRecord& r = RecordOf(arena_->entry(index_));
  if (r.exit_recorded) return false;
  r.exit_code = code;
  r.exit_recorded = 1;
  r.exit_time = NowFileTime();
  arena_->Broadcast(lock);
  return true;
}

// The child may have registered itself already, so an existing record is overwritten with the
// parent's view rather than duplicated. Two references are taken: one through AddRefFor on behalf
// of the child's pid and start time, and one for the returned RecordRef.
std::unique_ptr<RecordRef> RegisterChild(const NewProcess& child) {
  std::shared_ptr<kobj::Arena> arena = kobj::Arena::Current();
  if (!arena) return nullptr;
  kobj::Arena::Lock lock(*arena);
  uint32_t index = FindRecord(*arena, lock, child.pid, child.start_time);
  const bool fresh = index == kobj::kNoEntry;
  if (fresh) {
    index = arena->Allocate(lock, kobj::EntryType::kProcess,
                            kobj::kFreeWithLastRef);
    if (index == kobj::kNoEntry) {
      SetLastError(ERROR_NOT_ENOUGH_MEMORY);
      return nullptr;
    }
  }
  ProcessRecord& r = RecordOf(arena->entry(index));
  r.pid = child.pid;
  r.parent_pid = static_cast<uint32_t>(getpid());
  r.start_time = child.start_time;
  r.creation_time = CreationTimeFromStartTime(child.start_time);
  r.image_device = child.image_device;
  r.image_inode = child.image_inode;
  CopyText(child.image_path, r.image, &r.image_length, kMaxImagePathLength);
  WriteToken(r, child.token);
  if (!arena->AddRefFor(lock, index, child.pid, child.start_time) ||
      !arena->AddRef(lock, index)) {
    if (fresh) arena->Release(lock, index);
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  return std::make_unique<RecordRef>(arena, index, child.pid, child.start_time);
}

// A reset hook, installed on the first call, drops the cached record when the machine is reset.
std::shared_ptr<RecordRef> CurrentRecord() {
  static const bool hooked = [] {
    machine::AddResetHook(&ForgetSelfRecord);
    return true;
  }();
  (void)hooked;
  std::shared_ptr<kobj::Arena> arena = kobj::Arena::Current();
  if (!arena) return nullptr;
  std::lock_guard<std::mutex> guard(SelfLock());
  std::shared_ptr<RecordRef>& self = SelfRecord();
  // A forked child or a switched machine needs a record of its own.
  if (!self || self->arena() != arena.get() || self->pid() != getpid()) {
    std::shared_ptr<RecordRef> fresh = RegisterSelf(arena);
    if (!fresh) return nullptr;
    self = fresh;
  }
  return self;
}

// The pid must be a positive host pid, so 0 and values above INT_MAX are refused.
std::unique_ptr<RecordRef> OpenRecord(DWORD pid) {
  if (pid == 0 || pid > static_cast<DWORD>(INT_MAX)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  // Makes sure this process's own record exists before the search, so that its own pid can be
  // found.
  if (pid == static_cast<DWORD>(getpid())) CurrentRecord();
  std::shared_ptr<kobj::Arena> arena = kobj::Arena::Current();
  if (!arena) return nullptr;
  // The records of the pid (more than one when the pid was reused), found
  // under the lock; whether their processes run is read from /proc after
  // it is released, and the choice made under it again.
  struct Candidate {
    uint32_t index;
    uint32_t serial;
    uint64_t start;
    bool alive;
  };
  // At most 64 records of one pid are considered; any beyond that are not seen.
  Candidate candidates[64];
  size_t count = 0;
  {
    kobj::Arena::Lock lock(*arena);
    for (uint32_t i = arena->First(lock, kobj::EntryType::kProcess);
         i != kobj::kNoEntry && count < std::size(candidates);
         i = arena->Next(lock, i)) {
      const ProcessRecord& r = RecordOf(arena->entry(i));
      if (r.pid != static_cast<int32_t>(pid)) continue;
      // The serial is kept so that the second pass can tell whether the entry was freed and reused
      // meanwhile.
      candidates[count++] = {i, arena->entry(i)->serial, r.start_time, false};
    }
  }
  for (size_t k = 0; k < count; ++k) {
    candidates[k].alive =
        kobj::IsProcessAlive(static_cast<int32_t>(pid), candidates[k].start);
  }
  kobj::Arena::Lock lock(*arena);
  uint32_t best = kobj::kNoEntry;
  bool best_alive = false;
  uint64_t best_start = 0;
  for (size_t k = 0; k < count; ++k) {
    const Candidate& c = candidates[k];
    kobj::Entry* e = arena->entry(c.index);
    // Freed (and perhaps reused) meanwhile.
    if (e->type != kobj::EntryType::kProcess || e->serial != c.serial) continue;
    // An ended process counts only while someone still holds it.
    if (!c.alive && arena->LiveRefCount(lock, c.index) == 0) continue;
    // A running record beats an ended one, and between two of the same state the later start time
    // wins. For example, with ended records started at 500 and 900 and a running one at 700, the
    // choice is 700; without the running one, it would be 900.
    if (best == kobj::kNoEntry || (c.alive && !best_alive) ||
        (c.alive == best_alive && c.start > best_start)) {
      best = c.index;
      best_alive = c.alive;
      best_start = c.start;
    }
  }
  // The chosen entry gets its reference during the same lock hold that checked it, so it cannot be
  // freed between choice and use.
  if (best == kobj::kNoEntry || !arena->AddRef(lock, best)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  return std::make_unique<RecordRef>(arena, best, static_cast<int32_t>(pid),
                                     best_start);
}

// Only running processes are returned, ordered by start time with pid breaking ties.
std::vector<ProcessInfo> Snapshot() {
  CurrentRecord();
  std::vector<ProcessInfo> result;
  std::shared_ptr<kobj::Arena> arena = kobj::Arena::Current();
  if (!arena) return result;
  std::vector<std::pair<uint64_t, ProcessRecord>> records;
  {
    kobj::Arena::Lock lock(*arena);
    for (uint32_t i = arena->First(lock, kobj::EntryType::kProcess);
         i != kobj::kNoEntry; i = arena->Next(lock, i)) {
      kobj::Entry* e = arena->entry(i);
      records.emplace_back(e->serial, RecordOf(e));
    }
  }
  for (const auto& [serial, record] : records) {
    ProcessInfo info = InfoOf(record);
    if (info.alive) result.push_back(std::move(info));
  }
  std::sort(result.begin(), result.end(),
            [](const ProcessInfo& a, const ProcessInfo& b) {
              return a.start_time != b.start_time ? a.start_time < b.start_time
                                                  : a.pid < b.pid;
            });
  return result;
}

// Does nothing when the arena cannot be used.
void RecordCurrentProcessExit(DWORD code) {
  if (std::shared_ptr<RecordRef> self = CurrentRecord()) {
    self->RecordExit(code);
  }
}

// Matches on the device and inode of the image file rather than on its path. Candidates are
// collected under the lock and tested for life after it is released.
bool IsImageOfRunningProcess(dev_t device, ino_t inode) {
  CurrentRecord();  // this process's own image counts too
  std::shared_ptr<kobj::Arena> arena = kobj::Arena::Current();
  if (!arena) return false;
  std::vector<std::pair<int32_t, uint64_t>> candidates;
  {
    kobj::Arena::Lock lock(*arena);
    for (uint32_t i = arena->First(lock, kobj::EntryType::kProcess);
         i != kobj::kNoEntry; i = arena->Next(lock, i)) {
      const ProcessRecord& r = RecordOf(arena->entry(i));
      if (r.image_device == static_cast<uint64_t>(device) &&
          r.image_inode == static_cast<uint64_t>(inode)) {
        candidates.emplace_back(r.pid, r.start_time);
      }
    }
  }
  for (const auto& [pid, start] : candidates) {
    if (kobj::IsProcessAlive(pid, start)) return true;
  }
  return false;
}

}  // namespace win32::process_table
