// The scheduler-loop quarantine: freed slots held back from reuse for a
// while, still counted as allocated, optionally poisoned, until evicted at
// random or purged, so that a dangling pointer meets poison rather than a
// new object. A root has two global branches shared under a lock; each
// thread cache has one thread-bound branch used without a lock, which can be
// confined to the task scopes of the scheduler loop.
#ifndef CORVANE_QUARANTINE_H_
#define CORVANE_QUARANTINE_H_

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "corvane/random.h"
#include "corvane/spinning_mutex.h"

namespace corvane {

struct CorvaneRoot;
struct SlotSpanRecord;
class ThreadCache;

inline constexpr uint64_t kDefaultQuarantineSlotSizeBound = 983040;
inline constexpr uint8_t kQuarantineZapByte = 0xCD;

struct SchedulerLoopQuarantineConfig {
  uint64_t capacity = 0;
  uint8_t leak_on_destruction = 0;
  uint8_t enabled = 0;
  uint8_t zap = 0;
  uint8_t scope_purge = 0;
  uint8_t scope_only = 0;
  uint64_t slot_size_bound = kDefaultQuarantineSlotSizeBound;
};

// A root's quarantine figures.
struct QuarantineStats {
  CorvaneRoot* root = nullptr;
  std::atomic<uint64_t> current_bytes{0};
  std::atomic<uint64_t> current_count{0};
  std::atomic<uint64_t> cumulative_count{0};
  std::atomic<uint64_t> cumulative_bytes{0};
  // Eligible slots larger than the whole capacity.
  std::atomic<uint64_t> miss_count{0};
};

// The largest bucket index whose slots a bound lets in; a bound above the
// largest bucketed slot size stops the process.
uint16_t QuarantineBucketIndexLimit(uint64_t slot_size_bound);

class SchedulerLoopQuarantineBranch {
 public:
  enum class Kind : uint8_t { kGlobal, kSecondGlobal, kThreadBound };

  struct Entry {
    uint64_t slot;
    uint16_t bucket_index;
  };

  SchedulerLoopQuarantineBranch() = default;
  SchedulerLoopQuarantineBranch(const SchedulerLoopQuarantineBranch&) = delete;
  SchedulerLoopQuarantineBranch&
  operator=(const SchedulerLoopQuarantineBranch&) = delete;

  // A global branch has no cache; a thread-bound one needs it.
  void Construct(Kind kind, CorvaneRoot* root, ThreadCache* cache);
  void Configure(QuarantineStats* stats,
                 const SchedulerLoopQuarantineConfig& config);

  // Holds |slot| back, or frees it at once when the branch does not take it.
  void Quarantine(uintptr_t slot, SlotSpanRecord* span, size_t bucket_index,
                  size_t slot_size);
  // Evicts until the held bytes are at most |target|.
  void Purge(uint64_t target);
  // Purge to 0 and drop the entry array, unless the branch leaks.
  void PurgeAll();
  // At the end of the owning cache (or root).
  void Destroy();

  // Task scopes of the owning thread (thread-bound branch).
  void EnterScope();
  void LeaveScope();

  size_t size() const { return size_; }
  uint64_t total() const { return total_; }
  bool paused() const { return paused_count_ != 0; }
  const Entry* entries() const { return entries_; }
  void SeedForTesting(uint64_t word0, uint64_t word1) {
    random_.words[0] = word0;
    random_.words[1] = word1;
  }

 private:
  void PurgeLocked(uint64_t target);
  void FreeBatch(uintptr_t* slots, SlotSpanRecord** spans, size_t count);
  void Append(uintptr_t slot, uint16_t bucket_index);
  void ShrinkToFit();

  Kind kind_ = Kind::kGlobal;
  CorvaneRoot* root_ = nullptr;
  ThreadCache* cache_ = nullptr;
  int32_t thread_id_ = 0;
  QuarantineStats* stats_ = nullptr;
  SpinningMutex lock_;
  AllocatorRandomGenerator random_;
  uint8_t enabled_ = 0;
  uint8_t zap_ = 0;
  uint8_t leak_on_destruction_ = 0;
  uint8_t scope_purge_ = 0;
  uint8_t scope_only_ = 0;
  int32_t scope_depth_ = 0;
  uint16_t largest_bucket_index_ = 110;
  int32_t paused_count_ = 0;
  Entry* entries_ = nullptr;
  size_t size_ = 0;
  size_t capacity_entries_ = 0;
  uint64_t total_ = 0;
  std::atomic<uint64_t> capacity_{0};
  int32_t scope_purge_count_ = 0;
  SchedulerLoopQuarantineConfig config_;
};

// One task's quarantine scope on the calling thread, entered around each
// task by the task annotator.
class QuarantineTaskScope {
 public:
  QuarantineTaskScope() = default;
  ~QuarantineTaskScope() { Leave(); }
  QuarantineTaskScope(const QuarantineTaskScope&) = delete;
  QuarantineTaskScope& operator=(const QuarantineTaskScope&) = delete;

  void Enter();
  void Leave();

 private:
  bool enabled_ = false;
  bool active_ = false;
};

}  // namespace corvane

#endif  // CORVANE_QUARANTINE_H_
