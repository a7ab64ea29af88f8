// The one place where schedulers stamp a posted task with its posting
// context and run it with the thread's running-task bookkeeping; plus the
// long-task tracker, the scoped task tag and per-sequence value maps.
#ifndef BASE_TASK_TASK_ANNOTATOR_H_
#define BASE_TASK_TASK_ANNOTATOR_H_

#include <cstdint>
#include <vector>

#include "base/time/time.h"

namespace base {

struct PendingTask;
class TickClock;
class LongTaskTracker;

namespace internal {
// The thread's innermost long-task tracker, and whether the last one to end
// saw a long task; constant-initialized so that the inline tracker reaches
// them without a call.
extern constinit thread_local LongTaskTracker* g_current_long_task_tracker;
extern constinit thread_local bool g_last_task_was_long;
}  // namespace internal

class TaskAnnotator {
 public:
  // Called with every task just before it runs; installed by no code of the
  // program, available to tests and embedders.
  using ObserverForTesting = void (*)(const PendingTask& task);

  TaskAnnotator() = default;
  TaskAnnotator(const TaskAnnotator&) = delete;
  TaskAnnotator& operator=(const TaskAnnotator&) = delete;

  // Emits the posting flow and, once per task, copies the thread's tag and
  // the running task's backtrace into |task|.
  void AnnotatePostedTask(const char* event_name, PendingTask& task) const;
  // Runs |task|'s callback (which must not be null) as the thread's running
  // task.
  void RunTask(PendingTask& task) const;

  // The task being run on this thread, or null.
  static const PendingTask* CurrentTaskForThread();
  static void SetObserverForTesting(ObserverForTesting observer);

  uint64_t FlowId(const PendingTask& task) const;
};

// Tags the tasks posted while it lives with |name| (and value 0).
class ScopedTaskTag {
 public:
  explicit ScopedTaskTag(const char* name);
  ScopedTaskTag(const ScopedTaskTag&) = delete;
  ScopedTaskTag& operator=(const ScopedTaskTag&) = delete;
  ~ScopedTaskTag();

  static const ScopedTaskTag* Current();
  const char* name() const { return name_; }
  uint32_t value() const { return value_; }

 private:
  ScopedTaskTag* previous_;
  uint32_t value_ = 0;
  const char* name_;
};

// Brackets one task run: emits a slice for tasks of 4 ms or more when
// "scheduler.long_tasks" is being traced.
class LongTaskTracker {
 public:
  static constexpr int64_t kLongTaskMicroseconds = 4000;

  // Made and ended around every task: both inline, and the end reads the
  // clock and the trace state only when the task began with a start time
  // (null while the long-task category was off).
  LongTaskTracker(const TickClock* clock, PendingTask& task,
                  const TaskAnnotator* annotator, TimeTicks start_time)
      : previous_(internal::g_current_long_task_tracker), clock_(clock),
        start_time_(start_time), task_(task), annotator_(annotator) {
    internal::g_current_long_task_tracker = this;
  }
  LongTaskTracker(const LongTaskTracker&) = delete;
  LongTaskTracker& operator=(const LongTaskTracker&) = delete;
  ~LongTaskTracker() {
    internal::g_last_task_was_long = false;
    if (!start_time_.is_null()) EndTimedTask();
    internal::g_current_long_task_tracker = previous_;
  }

  static LongTaskTracker* Current();
  void set_interesting(bool interesting) { interesting_ = interesting; }
  // Whether the last tracker that ended emitted a long-task slice (tests).
  static bool LastWasLongForTesting();

 private:
  void EndTimedTask();

  bool interesting_ = false;
  LongTaskTracker* previous_;
  const TickClock* clock_;
  TimeTicks start_time_;
  TimeTicks end_time_;
  PendingTask& task_;
  const TaskAnnotator* annotator_;
};

// Values a scheduler keeps per sequence; destroyed last first.
class SequenceLocalValueMap {
 public:
  using Destructor = void (*)(void** value_slot);

  SequenceLocalValueMap() = default;
  SequenceLocalValueMap(const SequenceLocalValueMap&) = delete;
  SequenceLocalValueMap& operator=(const SequenceLocalValueMap&) = delete;
  ~SequenceLocalValueMap();

  void Set(int32_t slot_id, void* value, Destructor destructor);
  void* Get(int32_t slot_id) const;

  static SequenceLocalValueMap* Current();

 private:
  struct Entry {
    int32_t slot_id;
    void* value;
    Destructor destructor;
  };
  std::vector<Entry> entries_;
};

class ScopedSequenceLocalValueMap {
 public:
  explicit ScopedSequenceLocalValueMap(SequenceLocalValueMap* map);
  ScopedSequenceLocalValueMap(const ScopedSequenceLocalValueMap&) = delete;
  ScopedSequenceLocalValueMap&
  operator=(const ScopedSequenceLocalValueMap&) = delete;
  ~ScopedSequenceLocalValueMap();

 private:
  SequenceLocalValueMap* previous_;
};

}  // namespace base

#endif  // BASE_TASK_TASK_ANNOTATOR_H_
