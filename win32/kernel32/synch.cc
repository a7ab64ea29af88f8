#include "win32/kernel32/synch.h"

#include <errno.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <linux/futex.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>

#include "win32/errors.h"
#include "win32/kernel32/last_error.h"
#include "win32/machine/arena_inheritance.h"
#include "win32/machine/handle_inheritance.h"
#include "win32/machine/kernel_objects.h"

namespace win32 {

namespace {

// ---- futex helpers (process-private: these objects never cross processes)

uint32_t* Word(void** pointer) { return reinterpret_cast<uint32_t*>(pointer); }

// Returns 0 when woken (or the value had changed), else the errno.
int FutexWait(uint32_t* address, uint32_t expected, const timespec* relative) {
  if (syscall(SYS_futex, address, FUTEX_WAIT_PRIVATE, expected, relative,
              nullptr, 0) == 0) {
    return 0;
  }
  return errno == EAGAIN ? 0 : errno;
}

void FutexWake(uint32_t* address, int count) {
  syscall(SYS_futex, address, FUTEX_WAKE_PRIVATE, count, nullptr, nullptr, 0);
}

int64_t MonotonicNanoseconds() {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return int64_t{now.tv_sec} * 1000000000 + now.tv_nsec;
}

timespec ToTimespec(int64_t nanoseconds) {
  return timespec{static_cast<time_t>(nanoseconds / 1000000000),
                  static_cast<long>(nanoseconds % 1000000000)};
}

// SRW lock. The state (the low half of the word, which sleepers wait on)
// holds the writer bit, the sleepers bit and the number of readers. Every
// release is a read-modify-write of the state, so it sees the sleepers bit
// whenever a waiter set it before the release, however close; a waiter that
// sets it after the release finds the state changed and does not sleep
// (its futex wait compares the word). A release that finds the bit wakes
// one sleeper and clears the bit, so a contended lock does not send every
// sleeper racing for it, and one wake-up at a time is in flight. No wake-up
// is lost because a woken thread either sleeps again after setting the
// bit, or takes the lock in a way that passes the wake-up on: a writer that
// has slept takes it with the bit set (its release wakes the next), and a
// reader that has slept wakes every sleeper, since the other readers among
// them can share the lock. Only releases clear the bit, and each one that
// does wakes a sleeper; nothing sleeps with a time limit.

// How long a thread that wants the lock reads the word before it sleeps, in
// pauses: the allocator's critical sections are a few dozen instructions,
// so under contention the lock is handed on within a few microseconds,
// sooner than a sleep and a wake-up take. A thread that was woken and lost
// the lock to another spins longer before it sleeps again, so that threads
// that never sleep do not pass it over for ever.
constexpr int kSpinPauses = 256;
constexpr int kSpinPausesAfterWake = 1024;
// A spinner reads the word less and less often: 1, 2, 4 ... pauses between
// reads, up to this many (a few microseconds). Every read of a held lock
// pulls its line away from the holder, whose release and next acquisition
// then wait for the line to come back; with a few spinners reading all the
// time, the lock spends longer in transit than held. Reading seldom leaves
// the line with the holder, which can then release and, if it comes back
// at once, take the lock again with everything its critical section
// touches still in its cache. A spinner that loses a compare-exchange backs
// off as well instead of trying again at once.
constexpr int kMaxSpinBackoff = 128;

using srw_internal::kReaders;
using srw_internal::kSleepers;
using srw_internal::kWriter;

// Sets the sleepers bit unless |busy| says the lock can be had, and sleeps
// on the state while it still reads that; returns when woken, or at once if
// the state changed.
template <typename Busy>
void SleepWhileBusy(PSRWLOCK lock, Busy busy) {
  auto state = srw_internal::State(lock);
  uint32_t seen = state.load(std::memory_order_relaxed);
  for (;;) {
    if (!busy(seen)) return;
    if (!(seen & kSleepers)) {
      if (!state.compare_exchange_weak(seen, seen | kSleepers,
                                       std::memory_order_relaxed)) {
        continue;
      }
      seen |= kSleepers;
    }
    FutexWait(Word(&lock->Ptr), seen, nullptr);
    return;
  }
}

// Reads the state until |busy| says the lock can be had, then tries |take|;
// gives up after about |pauses| pauses.
template <typename Busy, typename Take>
bool Spin(PSRWLOCK lock, int pauses, Busy busy, Take take) {
  auto state = srw_internal::State(lock);
  int backoff = 1;
  for (int paused = 0; paused < pauses;) {
    const uint32_t seen = state.load(std::memory_order_relaxed);
    if (!busy(seen) && take(seen)) return true;
    for (int i = 0; i < backoff; ++i) __builtin_ia32_pause();
    paused += backoff;
    if (backoff < kMaxSpinBackoff) backoff *= 2;
  }
  return false;
}

}  // namespace

namespace srw_internal {

void WakeOneSleeper(PSRWLOCK lock) { FutexWake(Word(&lock->Ptr), 1); }

}  // namespace srw_internal

void InitializeSRWLock(PSRWLOCK lock) { lock->Ptr = nullptr; }

BOOLEAN TryAcquireSRWLockShared(PSRWLOCK lock) TSA_NO_THREAD_SAFETY_ANALYSIS {
  auto state = srw_internal::State(lock);
  uint32_t seen = state.load(std::memory_order_relaxed);
  while (!(seen & kWriter)) {
    if (state.compare_exchange_weak(seen, seen + 1,
                                    std::memory_order_acquire)) {
      return TRUE;
    }
  }
  return FALSE;
}

void AcquireSRWLockExclusive(PSRWLOCK lock) TSA_NO_THREAD_SAFETY_ANALYSIS {
  auto state = srw_internal::State(lock);
  const auto busy = [](uint32_t seen) { return (seen & ~kSleepers) != 0; };
  // Once this thread has slept, it may have taken the one wake-up of a
  // release while others still sleep: it then takes the lock with the
  // sleepers bit set, so that its own release wakes the next.
  bool slept = false;
  const auto take = [&state, &slept](uint32_t seen) {
    const uint32_t taken = seen | kWriter | (slept ? kSleepers : 0);
    return state.compare_exchange_weak(seen, taken, std::memory_order_acquire,
                                       std::memory_order_relaxed);
  };
  // A thread woken by a release spins longer before it sleeps again.
  for (int pauses = kSpinPauses; !Spin(lock, pauses, busy, take);
       pauses = kSpinPausesAfterWake) {
    SleepWhileBusy(lock, busy);
    slept = true;
  }
}

void AcquireSRWLockShared(PSRWLOCK lock) TSA_NO_THREAD_SAFETY_ANALYSIS {
  auto state = srw_internal::State(lock);
  const auto busy = [](uint32_t seen) { return (seen & kWriter) != 0; };
  const auto take = [&state](uint32_t seen) {
    return state.compare_exchange_weak(
        seen, seen + 1, std::memory_order_acquire, std::memory_order_relaxed);
  };
  if (Spin(lock, kSpinPauses, busy, take)) return;
  do {
    SleepWhileBusy(lock, busy);
  } while (!Spin(lock, kSpinPausesAfterWake, busy, take));
  // A woken reader lets the other sleepers in: readers among them share
  // the lock, writers set the bit again and sleep.
  FutexWake(Word(&lock->Ptr), INT_MAX);
}

void ReleaseSRWLockShared(PSRWLOCK lock) TSA_NO_THREAD_SAFETY_ANALYSIS {
  auto state = srw_internal::State(lock);
  uint32_t seen = state.fetch_sub(1, std::memory_order_release) - 1;
  // The last reader out wakes a sleeper (a writer, mostly).
  while ((seen & kReaders) == 0 && (seen & kSleepers) && !(seen & kWriter)) {
    if (state.compare_exchange_weak(seen, seen & ~kSleepers)) {
      FutexWake(Word(&lock->Ptr), 1);
      return;
    }
  }
}

// ---- Condition variable: a sequence number that every wake-up bumps (the
// low 32 bits, which the futex watches) and the number of threads that wait
// (the high 32 bits), so that a wake-up with nobody waiting makes no system
// call. A waiter counts itself and reads the sequence in one atomic step:
// a wake-up ordered before that step is not its to see, one ordered after
// it finds the count and calls the kernel.

namespace {

constexpr uint64_t kOneWaiter = uint64_t{1} << 32;

std::atomic_ref<uint64_t> ConditionWord(PCONDITION_VARIABLE cv) {
  static_assert(sizeof(cv->Ptr) == sizeof(uint64_t));
  // The futex watches the low half of the word.
  static_assert(std::endian::native == std::endian::little);
  return std::atomic_ref<uint64_t>(*reinterpret_cast<uint64_t*>(&cv->Ptr));
}

// Bumps the sequence without carrying into the count; returns whether
// anyone waits.
bool BumpSequence(PCONDITION_VARIABLE cv) {
  auto word = ConditionWord(cv);
  uint64_t state = word.load(std::memory_order_relaxed);
  for (;;) {
    const uint64_t bumped =
        (state & ~uint64_t{0xffffffff}) | static_cast<uint32_t>(state + 1);
    if (word.compare_exchange_weak(state, bumped, std::memory_order_acq_rel)) {
      return state >= kOneWaiter;
    }
  }
}

}  // namespace

void InitializeConditionVariable(PCONDITION_VARIABLE cv) { cv->Ptr = nullptr; }

// Lets go of the lock and takes it back in the mode |flags| names, which
// the analysis cannot follow.
BOOL SleepConditionVariableSRW(PCONDITION_VARIABLE cv, PSRWLOCK lock,
                               DWORD milliseconds,
                               ULONG flags) TSA_NO_THREAD_SAFETY_ANALYSIS {
  const bool shared = flags & CONDITION_VARIABLE_LOCKMODE_SHARED;
  // Counted and read before the lock is released: a wake-up that comes
  // after that changes the value and ends the futex wait at once.
  const uint32_t sequence = static_cast<uint32_t>(
      ConditionWord(cv).fetch_add(kOneWaiter, std::memory_order_acq_rel));
  if (shared) {
    ReleaseSRWLockShared(lock);
  } else {
    ReleaseSRWLockExclusive(lock);
  }
  int result;
  if (milliseconds == INFINITE) {
    result = FutexWait(Word(&cv->Ptr), sequence, nullptr);
  } else {
    const timespec relative = ToTimespec(int64_t{milliseconds} * 1000000);
    result = FutexWait(Word(&cv->Ptr), sequence, &relative);
  }
  ConditionWord(cv).fetch_sub(kOneWaiter, std::memory_order_relaxed);
  if (shared) {
    AcquireSRWLockShared(lock);
  } else {
    AcquireSRWLockExclusive(lock);
  }
  if (result == ETIMEDOUT) {
    SetLastError(ERROR_TIMEOUT);
    return FALSE;
  }
  return TRUE;
}

void WakeConditionVariable(PCONDITION_VARIABLE cv) {
  if (BumpSequence(cv)) FutexWake(Word(&cv->Ptr), 1);
}

void WakeAllConditionVariable(PCONDITION_VARIABLE cv) {
  if (BumpSequence(cv)) FutexWake(Word(&cv->Ptr), INT_MAX);
}

// ---- The process wait domain

namespace {

struct ProcessWaitDomain {
  std::mutex lock;
  std::condition_variable changed;
  // Arenas on which some thread of this process waits for a mix of arena
  // and process-local objects: a local change must wake them too.
  std::mutex mixed_lock;
  std::vector<kobj::Arena*> mixed_arenas;
  std::atomic<int> mixed_count{0};
  // Event descriptors of threads that sleep in poll() on descriptors of
  // their objects instead of on |changed| (under |lock|).
  std::vector<int> polling_waiters;
};

ProcessWaitDomain& Domain() {
  static ProcessWaitDomain* domain = new ProcessWaitDomain;
  return *domain;
}

class MixedWaitRegistration {
 public:
  explicit MixedWaitRegistration(kobj::Arena* arena) : arena_(arena) {
    if (!arena_) return;
    ProcessWaitDomain& domain = Domain();
    std::lock_guard<std::mutex> guard(domain.mixed_lock);
    domain.mixed_arenas.push_back(arena_);
    domain.mixed_count.fetch_add(1);
  }
  ~MixedWaitRegistration() {
    if (!arena_) return;
    ProcessWaitDomain& domain = Domain();
    std::lock_guard<std::mutex> guard(domain.mixed_lock);
    auto it = std::find(domain.mixed_arenas.begin(), domain.mixed_arenas.end(),
                        arena_);
    domain.mixed_arenas.erase(it);
    domain.mixed_count.fetch_sub(1);
  }

 private:
  kobj::Arena* arena_;
};

}  // namespace

ScopedProcessWaitLock::ScopedProcessWaitLock() { Domain().lock.lock(); }
ScopedProcessWaitLock::~ScopedProcessWaitLock() { Domain().lock.unlock(); }

void NotifyProcessWaiters() {
  ProcessWaitDomain& domain = Domain();
  {
    // Taking the lock orders this wake-up after any waiter's check.
    std::lock_guard<std::mutex> guard(domain.lock);
    const uint64_t one = 1;
    for (int fd : domain.polling_waiters) (void)!write(fd, &one, sizeof(one));
  }
  domain.changed.notify_all();
  if (domain.mixed_count.load() == 0) return;
  // Registrations are removed under mixed_lock, so the arenas stay mapped
  // while it is held. A mixed waiter never holds an arena lock while it
  // takes mixed_lock, so this order cannot deadlock.
  std::lock_guard<std::mutex> guard(domain.mixed_lock);
  std::vector<kobj::Arena*> arenas = domain.mixed_arenas;
  std::sort(arenas.begin(), arenas.end());
  arenas.erase(std::unique(arenas.begin(), arenas.end()), arenas.end());
  for (kobj::Arena* arena : arenas) {
    kobj::Arena::Lock lock(*arena);
    arena->Broadcast(lock);
  }
}

// ---- The descriptor watcher
//
// Objects whose state changes outside this process's calls (a process that
// ends) name a descriptor that becomes readable then. While some wait needs
// such a descriptor, one thread of the process blocks on all of them at
// once and wakes the process's waiters when one becomes readable, so that
// waiters sleep until something happens instead of looking every few
// milliseconds.

namespace {

class DescriptorWatcher {
 public:
  // The watcher of this process; a forked child starts a fresh one (the old
  // one's thread did not come along, and its lock may be held for good).
  static DescriptorWatcher& Get() {
    static std::atomic<DescriptorWatcher*> current{nullptr};
    const pid_t pid = getpid();
    DescriptorWatcher* watcher = current.load(std::memory_order_acquire);
    if (watcher && watcher->owner_ == pid) return *watcher;
    auto* fresh = new DescriptorWatcher(pid);
    if (current.compare_exchange_strong(watcher, fresh,
                                        std::memory_order_acq_rel)) {
      return *fresh;
    }
    delete fresh;
    return *watcher;
  }

  DescriptorWatcher(const DescriptorWatcher&) = delete;
  DescriptorWatcher& operator=(const DescriptorWatcher&) = delete;

  // Watches |fd| until as many Unwatch calls. False when the watcher
  // cannot run (no descriptor or no thread to spare): the caller must then
  // look for itself.
  bool Watch(int fd) {
    std::lock_guard<std::mutex> guard(lock_);
    if (!StartLocked()) return false;
    for (Watched& w : watched_) {
      if (w.fd == fd) {
        ++w.count;
        return true;
      }
    }
    watched_.push_back(Watched{fd, 1, ++last_id_, false});
    KickLocked();
    return true;
  }

  void Unwatch(int fd) {
    std::lock_guard<std::mutex> guard(lock_);
    for (size_t i = 0; i < watched_.size(); ++i) {
      if (watched_[i].fd != fd) continue;
      if (--watched_[i].count == 0) {
        watched_.erase(watched_.begin() + static_cast<long>(i));
        // The thread must stop watching the number before its owner closes
        // it and it names another file.
        KickLocked();
      }
      return;
    }
  }

 private:
  struct Watched {
    int fd;
    int count;
    // Tells a number that was closed and reused apart from the one the
    // thread saw become readable.
    uint64_t id;
    // Readable already: not watched again (it stays readable).
    bool fired;
  };

  explicit DescriptorWatcher(pid_t owner) : owner_(owner) {}

  bool StartLocked() {
    if (started_) return wake_fd_ >= 0;
    started_ = true;
    wake_fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake_fd_ < 0) return false;
    // The thread must take no signal that the program means for others.
    sigset_t all;
    sigset_t old;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &old);
    pthread_t thread;
    const int result = pthread_create(
        &thread, nullptr,
        [](void* self) -> void* {
          static_cast<DescriptorWatcher*>(self)->Run();
          return nullptr;
        },
        this);
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    if (result != 0) {
      close(wake_fd_);
      wake_fd_ = -1;
      return false;
    }
    pthread_detach(thread);
    return true;
  }

  void KickLocked() {
    const uint64_t one = 1;
    (void)!write(wake_fd_, &one, sizeof(one));
  }

  void Run() {
    std::vector<pollfd> fds;
    std::vector<uint64_t> ids;
    for (;;) {
      fds.assign(1, pollfd{wake_fd_, POLLIN, 0});
      ids.assign(1, 0);
      {
        std::lock_guard<std::mutex> guard(lock_);
        for (const Watched& w : watched_) {
          if (w.fired) continue;
          fds.push_back(pollfd{w.fd, POLLIN, 0});
          ids.push_back(w.id);
        }
      }
      if (poll(fds.data(), fds.size(), -1) < 0) continue;
      if (fds[0].revents) {
        uint64_t count;
        (void)!read(wake_fd_, &count, sizeof(count));
      }
      bool fired = false;
      {
        std::lock_guard<std::mutex> guard(lock_);
        for (size_t i = 1; i < fds.size(); ++i) {
          if (!fds[i].revents) continue;
          for (Watched& w : watched_) {
            if (w.id == ids[i]) {
              w.fired = true;
              fired = true;
            }
          }
        }
      }
      if (fired) NotifyProcessWaiters();
    }
  }

  const pid_t owner_;
  std::mutex lock_;
  bool started_ = false;
  int wake_fd_ = -1;
  uint64_t last_id_ = 0;
  std::vector<Watched> watched_;
};

// The descriptors of one wait, watched while it lasts.
class WatchedDescriptors {
 public:
  WatchedDescriptors() = default;
  WatchedDescriptors(const WatchedDescriptors&) = delete;
  WatchedDescriptors& operator=(const WatchedDescriptors&) = delete;
  ~WatchedDescriptors() {
    for (int fd : fds_) DescriptorWatcher::Get().Unwatch(fd);
  }
  // False when the descriptor cannot be watched.
  bool Add(int fd) {
    if (!DescriptorWatcher::Get().Watch(fd)) return false;
    fds_.push_back(fd);
    return true;
  }

 private:
  std::vector<int> fds_;
};

// A thread that waits for process-local objects and descriptors sleeps in
// poll() on them and on an event descriptor of its own, which
// NotifyProcessWaiters writes: the descriptor wakes it directly.
class PollingWaiter {
 public:
  PollingWaiter() : fd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    if (fd_ < 0) return;
    ProcessWaitDomain& domain = Domain();
    std::lock_guard<std::mutex> guard(domain.lock);
    domain.polling_waiters.push_back(fd_);
  }
  PollingWaiter(const PollingWaiter&) = delete;
  PollingWaiter& operator=(const PollingWaiter&) = delete;
  ~PollingWaiter() {
    if (fd_ < 0) return;
    {
      ProcessWaitDomain& domain = Domain();
      std::lock_guard<std::mutex> guard(domain.lock);
      auto& waiters = domain.polling_waiters;
      waiters.erase(std::find(waiters.begin(), waiters.end(), fd_));
    }
    close(fd_);
  }
  bool ok() const { return fd_ >= 0; }
  // Sleeps until a notification, one of |fds| turns readable or |wake|
  // (CLOCK_MONOTONIC nanoseconds; 0 for no limit) passes.
  void Sleep(const int* fds, size_t count, int64_t wake) {
    pollfd set[MAXIMUM_WAIT_OBJECTS + 1];
    set[0] = pollfd{fd_, POLLIN, 0};
    for (size_t i = 0; i < count; ++i) set[i + 1] = pollfd{fds[i], POLLIN, 0};
    timespec timeout;
    timespec* limit = nullptr;
    if (wake) {
      timeout = ToTimespec(std::max<int64_t>(wake - MonotonicNanoseconds(), 0));
      limit = &timeout;
    }
    ppoll(set, count + 1, limit, nullptr);
    if (set[0].revents) {
      uint64_t value;
      (void)!read(fd_, &value, sizeof(value));
    }
  }

 private:
  const int fd_;
};

}  // namespace

// ---- Events

namespace {

class LocalEvent;

class EventObject : public WaitableObject {
 public:
  ObjectType type() const override { return ObjectType::kEvent; }
  virtual void Set() = 0;
  virtual void Reset() = 0;
  // The text that lets a child find the same event; false when the event
  // cannot leave this process.
  virtual bool ExportTo(std::string* payload) const {
    (void)payload;
    return false;
  }
  virtual LocalEvent* AsLocal() { return nullptr; }
};

// An event of this process alone. Its state is guarded by the process wait
// lock like every local object's, but a thread that waits for it alone
// sleeps on the event's own futex word, so a signal wakes only the threads
// that wait for this event: the process-wide notification goes out only
// while a wait over several objects includes it.
class LocalEvent : public EventObject {
 public:
  LocalEvent(bool manual_reset, bool signaled)
      : manual_reset_(manual_reset), signaled_(signaled) {}

  LocalEvent* AsLocal() override { return this; }
  bool IsSignaledLocked(DWORD) override { return signaled_; }
  bool AcquireLocked(DWORD) override {
    if (!manual_reset_) signaled_ = false;
    return false;
  }
  void Set() override {
    bool wake_sleepers;
    bool wake_domain;
    {
      ScopedProcessWaitLock lock;
      // A signal that is still pending has woken (or will satisfy) every
      // waiter already.
      if (signaled_) return;
      signaled_ = true;
      wake_sleepers = sleepers_ > 0;
      if (wake_sleepers) {
        std::atomic_ref<uint32_t>(generation_)
            .fetch_add(1, std::memory_order_release);
      }
      wake_domain = domain_waiters_ > 0;
    }
    // Every sleeper is woken: one that times out meanwhile leaves the
    // signal to the others.
    if (wake_sleepers) FutexWake(&generation_, INT_MAX);
    if (wake_domain) NotifyProcessWaiters();
  }
  void Reset() override {
    ScopedProcessWaitLock lock;
    signaled_ = false;
  }

  // A wait for this event alone.
  DWORD Wait(DWORD milliseconds) {
    const bool infinite = milliseconds == INFINITE;
    const int64_t deadline =
        infinite ? 0 : MonotonicNanoseconds() + int64_t{milliseconds} * 1000000;
    std::unique_lock<std::mutex> lock(Domain().lock);
    for (;;) {
      if (signaled_) {
        if (!manual_reset_) signaled_ = false;
        return WAIT_OBJECT_0;
      }
      int64_t now = 0;
      if (!infinite) {
        now = MonotonicNanoseconds();
        if (now >= deadline) return WAIT_TIMEOUT;
      }
      // Read under the lock: a Set after it bumps the word, so the futex
      // wait below cannot miss it.
      const uint32_t generation = std::atomic_ref<uint32_t>(generation_)
                                      .load(std::memory_order_relaxed);
      ++sleepers_;
      lock.unlock();
      if (infinite) {
        FutexWait(&generation_, generation, nullptr);
      } else {
        const timespec relative = ToTimespec(deadline - now);
        FutexWait(&generation_, generation, &relative);
      }
      lock.lock();
      --sleepers_;
    }
  }

  // Under the process wait lock: a wait over several objects that includes
  // this event starts or ends.
  void AddDomainWaiterLocked(int delta) { domain_waiters_ += delta; }

 private:
  const bool manual_reset_;
  bool signaled_;
  // Threads asleep in Wait, and the futex word they sleep on.
  int sleepers_ = 0;
  uint32_t generation_ = 0;
  // Waits over several objects that include this event; they sleep on the
  // process-wide notification.
  int domain_waiters_ = 0;
};

// Counts a wait over several objects as a waiter of each local event among
// them while it lasts, so that their signals notify the process.
class DomainWaitRegistration {
 public:
  // Registers the local events among |objects|; construct it before the
  // wait's first look. Registering and unregistering happen in this one
  // object only, so a wait that ends early (or never registered) cannot
  // leave an event's count short: a count at or below zero would silence
  // the notification that a later wait over several objects sleeps on.
  DomainWaitRegistration(WaitableObject* const* objects, DWORD count) {
    for (DWORD i = 0; i < count; ++i) {
      if (objects[i]->type() != ObjectType::kEvent) continue;
      if (LocalEvent* event = static_cast<EventObject*>(objects[i])->AsLocal())
        events_[count_++] = event;
    }
    Update(1);
  }
  DomainWaitRegistration(const DomainWaitRegistration&) = delete;
  DomainWaitRegistration& operator=(const DomainWaitRegistration&) = delete;
  ~DomainWaitRegistration() { Update(-1); }

 private:
  void Update(int delta) {
    if (count_ == 0) return;
    std::lock_guard<std::mutex> lock(Domain().lock);
    for (size_t i = 0; i < count_; ++i)
      events_[i]->AddDomainWaiterLocked(delta);
  }

  LocalEvent* events_[MAXIMUM_WAIT_OBJECTS];
  size_t count_ = 0;
};

// A named event: its state lives in the arena entry, shared by the machine.
class ArenaEvent : public EventObject {
 public:
  // Takes over one reference of this process to entry |index|.
  ArenaEvent(std::shared_ptr<kobj::Arena> arena, uint32_t index)
      : arena_(std::move(arena)), index_(index) {}
  ~ArenaEvent() override {
    kobj::Arena::Lock lock(*arena_);
    arena_->Release(lock, index_);
  }

  kobj::Arena* arena() const override { return arena_.get(); }
  bool IsSignaledLocked(DWORD) override { return State().signaled != 0; }
  bool AcquireLocked(DWORD) override {
    if (!State().manual_reset) State().signaled = 0;
    return false;
  }
  void Set() override {
    kobj::Arena::Lock lock(*arena_);
    State().signaled = 1;
    arena_->Broadcast(lock);
  }
  void Reset() override {
    kobj::Arena::Lock lock(*arena_);
    State().signaled = 0;
  }
  const void* Identity() const override { return arena_->entry(index_); }
  bool ExportTo(std::string* payload) const override {
    *payload = std::to_string(index_) + "," +
               std::to_string(arena_->entry(index_)->serial);
    return true;
  }

 private:
  decltype(kobj::NamedObject::State::event)& State() const {
    return arena_->entry(index_)->body.named.state.event;
  }

  std::shared_ptr<kobj::Arena> arena_;
  const uint32_t index_;
};

HANDLE FailWith(DWORD error) {
  SetLastError(error);
  return nullptr;
}

// An unnamed event in the arena, for a handle that a child may inherit:
// its state must be seen by both processes.
HANDLE CreateSharedUnnamedEvent(bool manual_reset, bool initial_state,
                                DWORD access, DWORD handle_flags) {
  std::shared_ptr<kobj::Arena> arena = kobj::Arena::Current();
  if (!arena) return nullptr;
  std::shared_ptr<ArenaEvent> event;  // released after the lock below
  {
    kobj::Arena::Lock lock(*arena);
    const uint32_t index =
        arena->Allocate(lock, kobj::EntryType::kEvent, kobj::kFreeWithLastRef);
    if (index == kobj::kNoEntry) return FailWith(ERROR_NOT_ENOUGH_MEMORY);
    kobj::Entry* entry = arena->entry(index);
    entry->body.named.state.event.manual_reset = manual_reset;
    entry->body.named.state.event.signaled = initial_state;
    if (!arena->AddRef(lock, index)) {
      arena->Release(lock, index);
      return FailWith(ERROR_NOT_ENOUGH_MEMORY);
    }
    event = std::make_shared<ArenaEvent>(arena, index);
  }
  HANDLE handle = InsertHandle(std::move(event), access, handle_flags);
  if (handle) SetLastError(ERROR_SUCCESS);
  return handle;
}

// Events in the arena cross into children by entry; an unnamed event made
// without inheritance lives in this process only and cannot.
bool ExportEvent(KernelObject& object, int* fd, std::string* payload) {
  *fd = -1;
  auto& event = static_cast<EventObject&>(object);
  return event.ExportTo(payload);
}

std::shared_ptr<KernelObject> ImportEvent(int fd, const std::string& payload) {
  return ImportArenaObject<ArenaEvent>(fd, payload, kobj::EntryType::kEvent);
}

[[maybe_unused]] const bool g_event_codec = [] {
  RegisterInheritanceCodec(ObjectType::kEvent, {&ExportEvent, &ImportEvent});
  return true;
}();

// Opens (|create| false) or creates-or-opens the named event |name|.
HANDLE OpenNamedEvent(std::u16string_view name, bool create, bool manual_reset,
                      bool initial_state, DWORD access) {
  std::u16string key;
  if (!kobj::NormalizeObjectName(name, &key)) {
    return FailWith(ERROR_FILENAME_EXCED_RANGE);
  }
  std::shared_ptr<kobj::Arena> arena = kobj::Arena::Current();
  if (!arena) return nullptr;
  // Declared before the lock: an event wrapper's destructor takes it.
  std::shared_ptr<ArenaEvent> event;
  bool existed;
  {
    kobj::Arena::Lock lock(*arena);
    uint32_t index = arena->FindNamed(lock, key);
    existed = index != kobj::kNoEntry;
    if (existed) {
      if (arena->entry(index)->type != kobj::EntryType::kEvent) {
        return FailWith(ERROR_INVALID_HANDLE);
      }
    } else {
      if (!create) return FailWith(ERROR_FILE_NOT_FOUND);
      index = arena->Allocate(lock, kobj::EntryType::kEvent,
                              kobj::kFreeWithLastRef);
      if (index == kobj::kNoEntry) return FailWith(ERROR_NOT_ENOUGH_MEMORY);
      kobj::Entry* entry = arena->entry(index);
      kobj::Arena::SetName(entry, key);
      entry->body.named.state.event.manual_reset = manual_reset;
      entry->body.named.state.event.signaled = initial_state;
    }
    if (!arena->AddRef(lock, index)) {
      // Only a brand-new entry can be left without references here.
      if (!existed) arena->Release(lock, index);
      return FailWith(ERROR_NOT_ENOUGH_MEMORY);
    }
    event = std::make_shared<ArenaEvent>(arena, index);
  }
  HANDLE handle = InsertHandle(std::move(event), access);
  SetLastError(create && existed ? ERROR_ALREADY_EXISTS : ERROR_SUCCESS);
  return handle;
}

std::shared_ptr<EventObject> LookupEvent(HANDLE handle) {
  return std::static_pointer_cast<EventObject>(
      LookupHandleOfType(handle, ObjectType::kEvent));
}

}  // namespace

HANDLE CreateEventExW(LPSECURITY_ATTRIBUTES attributes, LPCWSTR name,
                      DWORD flags, DWORD desired_access) {
  if (flags & ~(CREATE_EVENT_MANUAL_RESET | CREATE_EVENT_INITIAL_SET)) {
    return FailWith(ERROR_INVALID_PARAMETER);
  }
  const bool manual_reset = flags & CREATE_EVENT_MANUAL_RESET;
  const bool initial_state = flags & CREATE_EVENT_INITIAL_SET;
  const DWORD handle_flags =
      attributes && attributes->bInheritHandle ? HANDLE_FLAG_INHERIT : 0;
  if (name && *name) {
    HANDLE handle = OpenNamedEvent(name, /*create=*/true, manual_reset,
                                   initial_state, desired_access);
    if (handle && handle_flags) {
      const DWORD error = GetLastError();
      SetHandleInformation(handle, HANDLE_FLAG_INHERIT, handle_flags);
      SetLastError(error);
    }
    return handle;
  }
  if (handle_flags || UnnamedEventsShareable()) {
    return CreateSharedUnnamedEvent(manual_reset, initial_state, desired_access,
                                    handle_flags);
  }
  return InsertHandle(std::make_shared<LocalEvent>(manual_reset, initial_state),
                      desired_access, handle_flags);
}

HANDLE CreateEventW(LPSECURITY_ATTRIBUTES attributes, BOOL manual_reset,
                    BOOL initial_state, LPCWSTR name) {
  const DWORD flags = (manual_reset ? CREATE_EVENT_MANUAL_RESET : 0) |
                      (initial_state ? CREATE_EVENT_INITIAL_SET : 0);
  return CreateEventExW(attributes, name, flags, EVENT_ALL_ACCESS);
}

HANDLE OpenEventW(DWORD desired_access, BOOL inherit, LPCWSTR name) {
  if (!name || !*name) return FailWith(ERROR_INVALID_PARAMETER);
  HANDLE handle =
      OpenNamedEvent(name, /*create=*/false, false, false, desired_access);
  if (handle && inherit) {
    SetHandleInformation(handle, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT);
    SetLastError(ERROR_SUCCESS);
  }
  return handle;
}

BOOL SetEvent(HANDLE handle) {
  std::shared_ptr<EventObject> event = LookupEvent(handle);
  if (!event) return FALSE;
  event->Set();
  return TRUE;
}

BOOL ResetEvent(HANDLE handle) {
  std::shared_ptr<EventObject> event = LookupEvent(handle);
  if (!event) return FALSE;
  event->Reset();
  return TRUE;
}

// ---- Waits

namespace {

constexpr DWORD kPending = 0xFFFFFFFE;
// Arena waiters look again at least this often, in case a wake-up was lost
// to a process that died inside the condition variable.
constexpr int64_t kArenaRecheckNs = 250 * 1000000LL;
// How often a wait looks at a descriptor that no watcher could take.
constexpr DWORD kDescriptorFallbackPollMs = 10;

}  // namespace

DWORD WaitForMultipleObjects(DWORD count, const HANDLE* handles, BOOL wait_all,
                             DWORD milliseconds) {
  if (count == 0 || count > MAXIMUM_WAIT_OBJECTS || !handles) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return WAIT_FAILED;
  }
  // The references outlive the locks below (an arena object's destructor
  // takes the arena lock).
  std::shared_ptr<KernelObject> holders[MAXIMUM_WAIT_OBJECTS];
  // What the wait blocks on, all gathered here: the objects, the arena (if
  // any of them lives in one), whether process-local objects take part,
  // descriptors that announce outside changes, and the longest sleep
  // between looks for objects that announce nothing.
  WaitableObject* objects[MAXIMUM_WAIT_OBJECTS];
  kobj::Arena* arena = nullptr;
  bool has_local = false;
  int64_t poll_ns = 0;
  int fds[MAXIMUM_WAIT_OBJECTS];
  size_t fd_count = 0;
  for (DWORD i = 0; i < count; ++i) {
    holders[i] = LookupHandle(handles[i]);
    if (!holders[i]) return WAIT_FAILED;
    objects[i] = holders[i]->AsWaitable();
    if (!objects[i]) {
      SetLastError(ERROR_INVALID_HANDLE);
      return WAIT_FAILED;
    }
    if (kobj::Arena* object_arena = objects[i]->arena()) {
      // Objects of two machines (a test that switched machines) cannot be
      // waited for together.
      if (arena && arena != object_arena) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return WAIT_FAILED;
      }
      arena = object_arena;
    } else {
      has_local = true;
    }
    if (DWORD poll = objects[i]->PollIntervalMs()) {
      const int64_t ns = int64_t{poll} * 1000000;
      poll_ns = poll_ns ? std::min(poll_ns, ns) : ns;
    }
    if (wait_all) {
      for (DWORD j = 0; j < i; ++j) {
        if (objects[j]->Identity() == objects[i]->Identity()) {
          SetLastError(ERROR_INVALID_PARAMETER);
          return WAIT_FAILED;
        }
      }
    }
  }

  if (count == 1 && objects[0]->type() == ObjectType::kEvent) {
    if (LocalEvent* event = static_cast<EventObject*>(objects[0])->AsLocal())
      return event->Wait(milliseconds);
  }
  const DomainWaitRegistration local_events(objects, count);

  // Descriptors: a wait of this process's objects alone sleeps in poll() on
  // them; one that involves the arena sleeps on its condition variable, and
  // the watcher thread turns a readable descriptor into a wake-up of it.
  for (DWORD i = 0; i < count; ++i) {
    const int fd = objects[i]->WaitDescriptor();
    if (fd < 0) continue;
    fds[fd_count++] = fd;
    has_local = true;
  }
  std::optional<PollingWaiter> poller;
  WatchedDescriptors watched;
  if (fd_count && !arena) poller.emplace();
  if (fd_count && (arena || !poller->ok())) {
    poller.reset();
    for (size_t i = 0; i < fd_count; ++i) {
      if (!watched.Add(fds[i])) {
        // No watcher to be had: look again now and then instead.
        const int64_t ns = int64_t{kDescriptorFallbackPollMs} * 1000000;
        poll_ns = poll_ns ? std::min(poll_ns, ns) : ns;
      }
    }
  }

  const DWORD thread_id = GetCurrentThreadId();
  auto try_satisfy = [&]() -> DWORD {
    if (!wait_all) {
      for (DWORD i = 0; i < count; ++i) {
        if (objects[i]->IsSignaledLocked(thread_id)) {
          const bool abandoned = objects[i]->AcquireLocked(thread_id);
          return (abandoned ? WAIT_ABANDONED_0 : WAIT_OBJECT_0) + i;
        }
      }
      return kPending;
    }
    for (DWORD i = 0; i < count; ++i) {
      if (!objects[i]->IsSignaledLocked(thread_id)) return kPending;
    }
    DWORD result = WAIT_OBJECT_0;
    for (DWORD i = 0; i < count; ++i) {
      if (objects[i]->AcquireLocked(thread_id) && result == WAIT_OBJECT_0) {
        result = WAIT_ABANDONED_0 + i;
      }
    }
    return result;
  };

  const bool infinite = milliseconds == INFINITE;
  const int64_t deadline =
      infinite ? 0 : MonotonicNanoseconds() + int64_t{milliseconds} * 1000000;
  // When the next look is due, or 0 for "only when woken".
  auto next_look = [&](int64_t now, int64_t cap) -> int64_t {
    int64_t wake = infinite ? 0 : deadline;
    if (cap) wake = wake ? std::min(wake, now + cap) : now + cap;
    if (poll_ns) wake = wake ? std::min(wake, now + poll_ns) : now + poll_ns;
    return wake;
  };

  if (poller) {
    ProcessWaitDomain& domain = Domain();
    for (;;) {
      int64_t wake;
      {
        // The waiter's descriptor is registered before this look, so a
        // change after it wakes the poll below.
        std::lock_guard<std::mutex> lock(domain.lock);
        const DWORD result = try_satisfy();
        if (result != kPending) return result;
        const int64_t now = MonotonicNanoseconds();
        if (!infinite && now >= deadline) return WAIT_TIMEOUT;
        wake = next_look(now, 0);
      }
      poller->Sleep(fds, fd_count, wake);
    }
  }

  if (!arena) {
    ProcessWaitDomain& domain = Domain();
    std::unique_lock<std::mutex> lock(domain.lock);
    for (;;) {
      const DWORD result = try_satisfy();
      if (result != kPending) return result;
      const int64_t now = MonotonicNanoseconds();
      if (!infinite && now >= deadline) return WAIT_TIMEOUT;
      const int64_t wake = next_look(now, 0);
      if (wake) {
        domain.changed.wait_for(lock, std::chrono::nanoseconds(wake - now));
      } else {
        domain.changed.wait(lock);
      }
    }
  }

  MixedWaitRegistration registration(has_local ? arena : nullptr);
  kobj::Arena::Lock lock(*arena);
  for (;;) {
    DWORD result;
    if (has_local) {
      std::lock_guard<std::mutex> local(Domain().lock);
      result = try_satisfy();
    } else {
      result = try_satisfy();
    }
    if (result != kPending) return result;
    const int64_t now = MonotonicNanoseconds();
    if (!infinite && now >= deadline) return WAIT_TIMEOUT;
    const timespec wake = ToTimespec(next_look(now, kArenaRecheckNs));
    arena->Wait(lock, &wake);
  }
}

DWORD WaitForSingleObject(HANDLE handle, DWORD milliseconds) {
  return WaitForMultipleObjects(1, &handle, FALSE, milliseconds);
}

// ---- Sleeping

void Sleep(DWORD milliseconds) {
  if (milliseconds == 0) {
    sched_yield();
    return;
  }
  if (milliseconds == INFINITE) {
    for (;;) pause();
  }
  const timespec until =
      ToTimespec(MonotonicNanoseconds() + int64_t{milliseconds} * 1000000);
  while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &until, nullptr) ==
         EINTR) {
  }
}

DWORD SleepEx(DWORD milliseconds, BOOL alertable) {
  (void)alertable;
  Sleep(milliseconds);
  return 0;
}

BOOL SwitchToThread() { return sched_yield() == 0 ? TRUE : FALSE; }

}  // namespace win32
