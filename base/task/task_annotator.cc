/*
 * Tracks, per thread, the running task, the innermost task tag and the sequence-local value map,
 * and uses them to annotate and run tasks. Posting adds a trace flow event and, once per task,
 * copies the current tag and builds a backtrace from the running task's post site and backtrace.
 * Running puts a marker-bracketed snapshot of that backtrace on the stack and makes the task
 * current, so posts from inside it see it as their parent. After the run it restores the previous
 * task for nested run loops. Long-task tracing and the sorted slot map for sequence-local values
 * are kept here too.
 */
#include "base/task/task_annotator.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <utility>

#include "base/check.h"
#include "base/task/pending_task.h"
#include "base/time/tick_clock.h"
#include "base/trace_event/trace_event.h"

namespace base {

namespace internal {
// Returned by LongTaskTracker::Current.
constinit thread_local LongTaskTracker* g_current_long_task_tracker = nullptr;
// Set when EndTimedTask finds a long task; read by LastWasLongForTesting.
constinit thread_local bool g_last_task_was_long = false;
}  // namespace internal

namespace {

thread_local const PendingTask* g_running_task = nullptr;
thread_local ScopedTaskTag* g_current_tag = nullptr;
thread_local SequenceLocalValueMap* g_current_map = nullptr;

// Relaxed atomic: only the function pointer itself is shared between threads.
std::atomic<TaskAnnotator::ObserverForTesting> g_observer{nullptr};

// Markers that bracket the stack snapshot in RunTask.
constexpr uint64_t kSnapshotBegin = 0xC001C0DED017D00DULL;
constexpr uint64_t kSnapshotEnd = 0x00D00D1D1D178119ULL;

}  // namespace

uint64_t TaskAnnotator::FlowId(const PendingTask& task) const {
  // The sequence number goes in the high 32 bits and the low 32 bits of this annotator's address
  // in the low half. A sequence_num of 5 puts 0x00000005 in the high half, so the same task gives
  // the same flow id when posted and when run.
  return (static_cast<uint64_t>(static_cast<uint32_t>(task.sequence_num))
          << 32) |
         static_cast<uint32_t>(reinterpret_cast<uintptr_t>(this));
}

void TaskAnnotator::AnnotatePostedTask(const char* event_name,
                                       PendingTask& task) const {
  TRACE_EVENT_INSTANT(
      "toplevel.flow", event_name, [&](perfetto::EventArgs& args) {
        args.AddFlow(perfetto::Flow::ProcessScoped(FlowId(task)));
      });
  // A task that already has a backtrace keeps its tag and backtrace; only the flow event is added
  // again.
  if (task.task_backtrace[0] != nullptr) return;
  if (g_current_tag != nullptr) {
    task.tag_name = g_current_tag->name();
    task.tag_value = g_current_tag->value();
  }
  const PendingTask* parent = g_running_task;
  // A task posted while no task is running gets no backtrace.
  if (parent == nullptr) return;
  task.task_backtrace[0] = parent->posted_from.program_counter();
  // Each slot shifts down by one: for a parent posted from P with backtrace {A, B, C, D}, a
  // four-slot array gets {P, A, B, C}.
  for (size_t i = 1; i < task.task_backtrace.size(); ++i) {
    task.task_backtrace[i] = parent->task_backtrace[i - 1];
  }
  // Overflow carries down the chain, and it is also set when the parent's slot 3 entry falls off
  // in the shift.
  task.task_backtrace_overflow =
      parent->task_backtrace_overflow || parent->task_backtrace[3] != nullptr;
}

void TaskAnnotator::RunTask(PendingTask& task) const {
  // Kept on the stack for crash dumps: where the running task came from.
  [[maybe_unused]] volatile uint64_t snapshot[8] = {
      kSnapshotBegin,
      reinterpret_cast<uintptr_t>(task.posted_from.program_counter()),
      reinterpret_cast<uintptr_t>(task.task_backtrace[0]),
      reinterpret_cast<uintptr_t>(task.task_backtrace[1]),
      reinterpret_cast<uintptr_t>(task.task_backtrace[2]),
      reinterpret_cast<uintptr_t>(task.task_backtrace[3]),
      task.tag_value,
      kSnapshotEnd};
  // Nested run loops run tasks inside this one, so the previous task is restored afterwards rather
  // than cleared.
  const PendingTask* previous = std::exchange(g_running_task, &task);
  if (ObserverForTesting observer = g_observer.load(std::memory_order_relaxed))
    observer(task);
  CHECK(task.task) << "A null task was run";
  std::move(task.task).Run();
  g_running_task = previous;
  // Clearing the markers keeps a finished task's snapshot from being taken for a live one in later
  // stack memory.
  snapshot[0] = 0;
  snapshot[7] = 0;
}

const PendingTask* TaskAnnotator::CurrentTaskForThread() {
  return g_running_task;
}

void TaskAnnotator::SetObserverForTesting(ObserverForTesting observer) {
  g_observer.store(observer, std::memory_order_relaxed);
}

ScopedTaskTag::ScopedTaskTag(const char* name)
    : previous_(g_current_tag), name_(name) {
  g_current_tag = this;
}

ScopedTaskTag::~ScopedTaskTag() { g_current_tag = previous_; }

const ScopedTaskTag* ScopedTaskTag::Current() { return g_current_tag; }

void LongTaskTracker::EndTimedTask() {
  // With the category off, no end time is read.
  if (!TRACE_EVENT_CATEGORY_ENABLED("scheduler.long_tasks")) return;
  end_time_ = clock_->NowTicks();
  // A span of kLongTaskMicroseconds or more counts as long; the begin and end pair then carries
  // the task's flow id.
  if ((end_time_ - start_time_).InMicroseconds() >= kLongTaskMicroseconds) {
    internal::g_last_task_was_long = true;
    TRACE_EVENT_BEGIN("scheduler.long_tasks", "LongTaskTracker",
                      [&](perfetto::EventArgs& args) {
                        args.AddFlow(perfetto::Flow::ProcessScoped(
                            annotator_->FlowId(task_)));
                      });
    TRACE_EVENT_END("scheduler.long_tasks");
  }
}

LongTaskTracker* LongTaskTracker::Current() {
  return internal::g_current_long_task_tracker;
}

bool LongTaskTracker::LastWasLongForTesting() {
  return internal::g_last_task_was_long;
}

SequenceLocalValueMap::~SequenceLocalValueMap() {
  // Entries are kept sorted by slot id, so destructors run from the highest slot id down.
  for (auto it = entries_.rbegin(); it != entries_.rend(); ++it) {
    if (it->destructor != nullptr) it->destructor(&it->value);
  }
}

void SequenceLocalValueMap::Set(int32_t slot_id, void* value,
                                Destructor destructor) {
  // lower_bound keeps entries sorted by slot id; an existing slot's old value is destroyed before
  // it is overwritten.
  auto it = std::lower_bound(
      entries_.begin(), entries_.end(), slot_id,
      [](const Entry& entry, int32_t id) { return entry.slot_id < id; });
  if (it != entries_.end() && it->slot_id == slot_id) {
    if (it->destructor != nullptr) it->destructor(&it->value);
    *it = {slot_id, value, destructor};
  } else {
    entries_.insert(it, {slot_id, value, destructor});
  }
}

void* SequenceLocalValueMap::Get(int32_t slot_id) const {
  // A linear scan that returns null both for a slot never set and for one set to null.
  for (const Entry& entry : entries_) {
    if (entry.slot_id == slot_id) return entry.value;
  }
  return nullptr;
}

SequenceLocalValueMap* SequenceLocalValueMap::Current() {
  return g_current_map;
}

ScopedSequenceLocalValueMap::ScopedSequenceLocalValueMap(
    SequenceLocalValueMap* map)
    : previous_(g_current_map) {
  // map may be null; the previous map comes back when this scope ends, so scopes must nest.
  g_current_map = map;
}

ScopedSequenceLocalValueMap::~ScopedSequenceLocalValueMap() {
  g_current_map = previous_;
}

}  // namespace base
