// What the workers of the thread pool queue and run: task sources. A source
// holds tasks (a sequence) or hands out one closure to many workers (a
// parallel job); the queues order sources by their sort key. A source is
// locked through a transaction, and enters a queue only once admitted by the
// task tracker (AdmittedSource), which counts it for shutdown.
#ifndef BASE_TASK_THREAD_POOL_TASK_SOURCE_H_
#define BASE_TASK_THREAD_POOL_TASK_SOURCE_H_

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>

#include "base/memory/scoped_refptr.h"
#include "base/sequence_token.h"
#include "base/synchronization/lock.h"
#include "base/task/task_traits.h"
#include "base/task/thread_pool/task.h"
#include "base/time/time.h"

namespace base {

class SequenceLocalValueMap;
class SequencedTaskRunner;
class SingleThreadTaskRunner;
class TaskTracker;

enum class SourceMode : int32_t {
  kUnordered = 0,
  kOrdered = 1,
  kOneThread = 2,
  kConcurrentJob = 3,
};

enum class SourceRunStatus : int32_t {
  kRefused = 0,
  // Allowed, and more workers may run the source at the same time.
  kAllowedMore = 1,
  // Allowed, and this worker takes the last slot.
  kAllowedFull = 2,
};

// How a source ranks in a priority queue (the order is the queue's).
struct SourceSortKey {
  int32_t priority = 0;
  uint8_t worker_count = 0;
  TimeTicks ready_time;
};

// What a worker installs while it runs a task of the source.
struct SourceEnvironment {
  SequenceToken token;
  SequenceLocalValueMap* values = nullptr;
  SingleThreadTaskRunner* single_thread_runner = nullptr;
  SequencedTaskRunner* sequenced_runner = nullptr;
};

// The priority a source runs at: a cap bounds the posting thread's priority;
// an unset priority inherits at most kUrgent from the posting thread when
// |inherit| is set; otherwise the traits decide.
int32_t ComputeEffectivePriority(const PoolTaskTraits& traits,
                                 int32_t posting_priority, bool inherit);

class PoolTaskSource {
 public:
  // Holds the source locked until released or destroyed.
  class Transaction {
   public:
    Transaction() = default;
    explicit Transaction(PoolTaskSource* source);
    Transaction(Transaction&& other) noexcept;
    Transaction& operator=(Transaction&& other) noexcept;
    Transaction(const Transaction&) = delete;
    Transaction& operator=(const Transaction&) = delete;
    ~Transaction();

    void Release();
    PoolTaskSource* source() const { return source_; }
    explicit operator bool() const { return source_ != nullptr; }

   private:
    PoolTaskSource* source_ = nullptr;
  };

  PoolTaskSource(const PoolTaskSource&) = delete;
  PoolTaskSource& operator=(const PoolTaskSource&) = delete;

  // Counted: taking a reference at the largest count stops the process; the
  // last release destroys the source.
  void AddRef() const;
  void Release() const;
  bool HasOneRef() const { return ref_count_.load() == 1; }

  Transaction BeginTransaction() { return Transaction(this); }

  virtual SourceEnvironment GetRunEnvironment() = 0;
  virtual size_t RemainingConcurrency() const = 0;
  virtual SourceSortKey SortKeyForQueue() const = 0;
  virtual TimeTicks DelayedSortTime() const = 0;
  virtual bool HasTaskReadyAt(TimeTicks now) const = 0;
  // True when the source was not marked queued before.
  virtual bool MarkQueuedImmediate() = 0;
  virtual SourceRunStatus BeginRun() = 0;

  // These lock the source themselves when |transaction| is null.
  std::optional<ThreadPoolTask> TakeNextTask(Transaction* transaction);
  // True when the source must be queued again.
  bool EndRun(Transaction* transaction);
  bool ShouldRequeue(TimeTicks now, Transaction* transaction);
  // Empties the source; the returned task, when run or destroyed, destroys
  // what was removed.
  std::optional<ThreadPoolTask> Clear(Transaction* transaction);

  const PoolTaskTraits& traits() const { return traits_; }
  ShutdownMode shutdown_mode() const { return traits_.shutdown_mode; }
  int32_t effective_priority() const { return effective_priority_; }
  int32_t posting_priority() const { return posting_priority_; }
  bool inherits_priority() const { return inherit_priority_; }
  SourceMode mode() const { return mode_; }

  // The source's index in the immediate priority queue, -1 when not queued;
  // read and written only under that queue's owner's lock.
  int64_t immediate_queue_position() const { return queue_position_; }
  void set_immediate_queue_position(int64_t position) {
    queue_position_ = position;
  }
  // Starts fetching the position's cache line for a coming write.
  void PrefetchImmediateQueuePosition() const {
    __builtin_prefetch(&queue_position_, 1);
  }

 protected:
  PoolTaskSource(const PoolTaskTraits& traits, SourceMode mode,
                 int32_t posting_priority, bool inherit_priority);
  virtual ~PoolTaskSource();

  // Called with the source locked.
  virtual std::optional<ThreadPoolTask> TakeNextTaskLocked() = 0;
  virtual bool EndRunLocked() = 0;
  virtual bool ShouldRequeueLocked(TimeTicks now) = 0;
  virtual std::optional<ThreadPoolTask> ClearLocked() = 0;

  Lock lock_;

 private:
  mutable std::atomic<int32_t> ref_count_{0};
  const PoolTaskTraits traits_;
  const int32_t effective_priority_;
  const int32_t posting_priority_;
  const bool inherit_priority_;
  int64_t queue_position_ = -1;
  const SourceMode mode_;
};

// A source the tracker admitted: releasing it tells the tracker first, then
// drops the reference. Move-only.
class AdmittedSource {
 public:
  AdmittedSource() = default;
  AdmittedSource(scoped_refptr<PoolTaskSource> source, TaskTracker* tracker);
  AdmittedSource(AdmittedSource&& other) noexcept;
  AdmittedSource& operator=(AdmittedSource&& other) noexcept;
  AdmittedSource(const AdmittedSource&) = delete;
  AdmittedSource& operator=(const AdmittedSource&) = delete;
  ~AdmittedSource();

  void Release();

  explicit operator bool() const { return source_ != nullptr; }
  PoolTaskSource* get() const { return source_.get(); }
  PoolTaskSource* operator->() const { return source_.get(); }
  const scoped_refptr<PoolTaskSource>& source() const { return source_; }
  TaskTracker* tracker() const { return tracker_; }

  SourceRunStatus BeginRun() { return source_->BeginRun(); }
  std::optional<ThreadPoolTask>
  TakeNextTask(PoolTaskSource::Transaction* transaction) {
    return source_->TakeNextTask(transaction);
  }
  bool EndRun(PoolTaskSource::Transaction* transaction) {
    return source_->EndRun(transaction);
  }
  bool ShouldRequeue(TimeTicks now, PoolTaskSource::Transaction* transaction) {
    return source_->ShouldRequeue(now, transaction);
  }
  std::optional<ThreadPoolTask>
  Clear(PoolTaskSource::Transaction* transaction) {
    return source_->Clear(transaction);
  }

 private:
  scoped_refptr<PoolTaskSource> source_;
  TaskTracker* tracker_ = nullptr;
};

// An admitted source together with a held transaction on it.
struct TransactionWithAdmittedSource {
  TransactionWithAdmittedSource() = default;
  explicit TransactionWithAdmittedSource(AdmittedSource admitted)
      : source(std::move(admitted)),
        transaction(source ? source->BeginTransaction()
                           : PoolTaskSource::Transaction()) {}
  // |held| must be a transaction on |admitted|'s source.
  TransactionWithAdmittedSource(AdmittedSource admitted,
                                PoolTaskSource::Transaction held)
      : source(std::move(admitted)), transaction(std::move(held)) {}
  TransactionWithAdmittedSource(TransactionWithAdmittedSource&&) noexcept =
      default;
  TransactionWithAdmittedSource&
  operator=(TransactionWithAdmittedSource&& other) noexcept {
    // The lock goes before the admission whose release may end the source.
    transaction = std::move(other.transaction);
    source = std::move(other.source);
    return *this;
  }
  ~TransactionWithAdmittedSource() { transaction.Release(); }

  explicit operator bool() const { return static_cast<bool>(source); }

  AdmittedSource source;
  PoolTaskSource::Transaction transaction;
};

}  // namespace base

#endif  // BASE_TASK_THREAD_POOL_TASK_SOURCE_H_
