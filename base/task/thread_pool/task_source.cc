/*
 * Runs each public step on a source through its subclass hook under the source lock, held either
 * by the caller's transaction or by one taken for that call alone. Transactions and
 * admitted-source handles are move-only, so each lock and each admission is released exactly once.
 * Sources count their own references and delete themselves at the last release.
 */
#include "base/task/thread_pool/task_source.h"

#include <algorithm>
#include <limits>
#include <utility>

#include "base/check.h"
#include "base/task/thread_pool/task_tracker.h"

namespace base {

// A cap wins: explicit priority 1, cap 0 and posting 2 give 0. Otherwise an inheriting source
// without an explicit priority takes the poster's priority, at most 2 (posting 4 gives 2); else
// the traits decide.
int32_t ComputeEffectivePriority(const PoolTaskTraits& traits,
                                 int32_t posting_priority, bool inherit) {
  if (traits.has_priority_cap)
    return std::min<int32_t>(posting_priority, traits.priority_cap);
  if (!traits.priority_set_explicitly && inherit)
    return std::min<int32_t>(posting_priority, 2);
  return static_cast<int32_t>(traits.priority);
}

PoolTaskSource::Transaction::Transaction(PoolTaskSource* source)
    : source_(source) {
  source_->lock_.Acquire();
}

// The moved-from transaction is nulled, so only one object ever releases the lock.
PoolTaskSource::Transaction::Transaction(Transaction&& other) noexcept
    : source_(std::exchange(other.source_, nullptr)) {}

PoolTaskSource::Transaction&
PoolTaskSource::Transaction::operator=(Transaction&& other) noexcept {
  if (this != &other) {
    // The lock held before the assignment is released first; otherwise it would stay held.
    Release();
    source_ = std::exchange(other.source_, nullptr);
  }
  return *this;
}

PoolTaskSource::Transaction::~Transaction() { Release(); }

// A transaction holds its source's lock from its creation to here, across
// moves, which the thread-safety analysis cannot follow.
void PoolTaskSource::Transaction::Release() TSA_NO_THREAD_SAFETY_ANALYSIS {
  // Nulling the pointer before releasing makes a second Release do nothing.
  if (source_ != nullptr) std::exchange(source_, nullptr)->lock_.Release();
}

PoolTaskSource::PoolTaskSource(const PoolTaskTraits& traits, SourceMode mode,
                               int32_t posting_priority, bool inherit_priority)
    : traits_(traits), effective_priority_(ComputeEffectivePriority(
                           traits, posting_priority, inherit_priority)),
      posting_priority_(posting_priority), inherit_priority_(inherit_priority),
      mode_(mode) {}

PoolTaskSource::~PoolTaskSource() = default;

void PoolTaskSource::AddRef() const {
  const int32_t previous = ref_count_.fetch_add(1, std::memory_order_relaxed);
  // An increment past the int32 maximum stops the process instead of wrapping.
  CHECK(previous != std::numeric_limits<int32_t>::max());
}

void PoolTaskSource::Release() const {
  // acq_rel makes the deleting thread see every other holder's writes before the delete.
  if (ref_count_.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
}

std::optional<ThreadPoolTask>
PoolTaskSource::TakeNextTask(Transaction* transaction) {
  // A non-null transaction means the caller already holds this source's lock; otherwise one is
  // held just for this call.
  if (transaction != nullptr) return TakeNextTaskLocked();
  Transaction own(this);
  return TakeNextTaskLocked();
}

bool PoolTaskSource::EndRun(Transaction* transaction) {
  if (transaction != nullptr) return EndRunLocked();
  Transaction own(this);
  return EndRunLocked();
}

bool PoolTaskSource::ShouldRequeue(TimeTicks now, Transaction* transaction) {
  if (transaction != nullptr) return ShouldRequeueLocked(now);
  Transaction own(this);
  return ShouldRequeueLocked(now);
}

std::optional<ThreadPoolTask> PoolTaskSource::Clear(Transaction* transaction) {
  if (transaction != nullptr) return ClearLocked();
  Transaction own(this);
  return ClearLocked();
}

AdmittedSource::AdmittedSource(scoped_refptr<PoolTaskSource> source,
                               TaskTracker* tracker)
    : source_(std::move(source)), tracker_(tracker) {}

AdmittedSource::AdmittedSource(AdmittedSource&& other) noexcept
    : source_(std::move(other.source_)),
      tracker_(std::exchange(other.tracker_, nullptr)) {}

AdmittedSource& AdmittedSource::operator=(AdmittedSource&& other) noexcept {
  if (this != &other) {
    Release();
    source_ = std::move(other.source_);
    tracker_ = std::exchange(other.tracker_, nullptr);
  }
  return *this;
}

AdmittedSource::~AdmittedSource() { Release(); }

void AdmittedSource::Release() {
  if (!source_) return;
  // The source is moved out first so the handle is empty while the tracker runs, and the local
  // reference keeps the source alive through ReleaseAdmission.
  scoped_refptr<PoolTaskSource> source = std::move(source_);
  TaskTracker* tracker = std::exchange(tracker_, nullptr);
  if (tracker != nullptr) tracker->ReleaseAdmission(source.get());
}

}  // namespace base
