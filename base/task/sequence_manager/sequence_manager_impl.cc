#include "base/task/sequence_manager/sequence_manager_impl.h"

#include <algorithm>
#include <utility>

#include "base/check.h"
#include "base/debug/crash_logging.h"
#include "base/functional/bind.h"
#include "base/json/json_writer.h"
#include "base/rand_util.h"
#include "base/task/lazy_now.h"
#include "base/task/sequence_manager/execution_fence.h"
#include "base/task/sequence_manager/thread_controller_impl.h"
#include "base/task/sequence_manager/work_queue.h"
#include "base/time/default_tick_clock.h"
#include "base/trace_event/trace_event.h"

namespace base::sequence_manager {

namespace {

constexpr TimeDelta kReclaimMemoryInterval = Seconds(30);
constexpr TimeDelta kLongTaskThreshold = Microseconds(50000);

int32_t DefaultPriorityConverter(uint8_t) { return 5; }

}  // namespace

SequenceManagerSettings::SequenceManagerSettings()
    : clock(DefaultTickClock::GetInstance()),
      trace_priority_converter(BindRepeating(&DefaultPriorityConverter)),
      posting_priority_converter(BindRepeating(&DefaultPriorityConverter)) {}
SequenceManagerSettings::SequenceManagerSettings(
    SequenceManagerSettings&&) noexcept = default;
SequenceManagerSettings& SequenceManagerSettings::operator=(
    SequenceManagerSettings&&) noexcept = default;
SequenceManagerSettings::~SequenceManagerSettings() = default;

std::unique_ptr<SequenceManager>
SequenceManager::CreateUnbound(SequenceManagerSettings settings) {
  std::unique_ptr<internal::ThreadController> controller =
      internal::ThreadControllerImpl::Create(settings);
  return std::unique_ptr<SequenceManager>(new internal::SequenceManagerImpl(
      std::move(controller), std::move(settings)));
}

namespace internal {

SequenceManagerImpl::MainThreadOnly::MainThreadOnly(
    SequenceManagerImpl* manager,
    scoped_refptr<AssociatedThreadId> associated_thread,
    const SequenceManagerSettings& settings)
    : selector(associated_thread, settings.priority_count),
      default_clock(settings.clock),
      wake_up_queue(
          std::make_unique<DefaultWakeUpQueue>(associated_thread, manager)),
      non_waking_wake_up_queue(
          std::make_unique<NonWakingWakeUpQueue>(associated_thread)) {}

SequenceManagerImpl::MainThreadOnly::~MainThreadOnly() = default;

std::unique_ptr<SequenceManagerImpl>
SequenceManagerImpl::CreateUnboundWithController(
    std::unique_ptr<ThreadController> controller,
    SequenceManagerSettings settings) {
  return std::unique_ptr<SequenceManagerImpl>(
      new SequenceManagerImpl(std::move(controller), std::move(settings)));
}

SequenceManagerImpl::SequenceManagerImpl(
    std::unique_ptr<ThreadController> controller,
    SequenceManagerSettings settings)
    : add_queue_time_to_tasks_(settings.add_queue_time_to_tasks),
      associated_thread_(controller->associated_thread()),
      controller_(std::move(controller)), settings_(std::move(settings)),
      empty_queues_to_reload_(associated_thread_),
      main_thread_only_(this, associated_thread_, settings_),
      clock_(settings_.clock) {
  TRACE_EVENT_INSTANT("disabled-by-default-sequence_manager",
                      "SequenceManager:created");
  main_thread_only_.selector.SetTaskQueueSelectorObserver(this);
  main_thread_only_.next_time_to_reclaim_memory =
      NowTicks() + kReclaimMemoryInterval;
  controller_->SetWorkSource(this);
  if (settings_.add_to_execution_fence)
    ExecutionFence::RegisterSequenceManager(this);
}

SequenceManagerImpl::~SequenceManagerImpl() {
  TRACE_EVENT_INSTANT("disabled-by-default-sequence_manager",
                      "SequenceManager:deleted");
  ReleaseHeldRunnerReferences();
  if (settings_.add_to_execution_fence)
    ExecutionFence::UnregisterSequenceManager(this);
  // A task destroyed on the way may unregister another queue: walk a copy
  // and skip the queues that went meanwhile.
  const std::vector<TaskQueueImpl*> queues(
      main_thread_only_.active_queues.begin(),
      main_thread_only_.active_queues.end());
  for (TaskQueueImpl* queue : queues) {
    if (main_thread_only_.active_queues.count(queue) == 0) continue;
    main_thread_only_.selector.RemoveQueue(queue);
    queue->UnregisterTaskQueue();
  }
  main_thread_only_.active_queues.clear();
  main_thread_only_.selector.SetTaskQueueSelectorObserver(nullptr);
  if (main_thread_only_.nesting_observer_registered)
    controller_->RemoveNestingObserver(this);
  for (DestructionObserver& observer : main_thread_only_.destruction_observers)
    observer.OnSequenceManagerDestroyed();
  if (controller_->GetPump() != nullptr &&
      CurrentSequenceManager::Get() == this) {
    CurrentSequenceManager::SetForCurrentThread(nullptr);
  }
  weak_factory_.InvalidateAll();
  // Tasks leave their containers before they die: a task's destructor may
  // post (and be refused).
  std::vector<OnceClosure> idle_callbacks =
      std::move(main_thread_only_.on_next_idle_callbacks);
  std::deque<TaskQueueImpl::DeferredNonNestableTask> deferred =
      std::move(main_thread_only_.non_nestable_task_queue);
  std::map<TaskQueueImpl*, std::unique_ptr<TaskQueueImpl>> to_delete =
      std::move(main_thread_only_.queues_to_delete);
  idle_callbacks.clear();
  deferred.clear();
  to_delete.clear();
}

void SequenceManagerImpl::BindToThread() {
  associated_thread_->BindToCurrentThread();
  CompleteInitializationOnBoundThread();
}

void SequenceManagerImpl::BindToMessagePump(std::unique_ptr<MessagePump> pump) {
  controller_->BindToPump(std::move(pump));
  CompleteInitializationOnBoundThread();
}

void SequenceManagerImpl::CompleteInitializationOnBoundThread() {
  controller_->AddNestingObserver(this);
  main_thread_only_.nesting_observer_registered = true;
  if (controller_->GetPump() != nullptr)
    CurrentSequenceManager::SetForCurrentThread(this);
}

MessagePump* SequenceManagerImpl::GetMessagePump() {
  return controller_->GetPump();
}

TaskQueueHandle
SequenceManagerImpl::CreateTaskQueue(const TaskQueueSpec& spec) {
  WakeUpQueue* wake_up_queue =
      spec.non_waking ? main_thread_only_.non_waking_wake_up_queue.get()
                      : main_thread_only_.wake_up_queue.get();
  auto queue = std::make_unique<TaskQueueImpl>(this, wake_up_queue, spec);
  main_thread_only_.active_queues.insert(queue.get());
  main_thread_only_.selector.AddQueue(queue.get(), settings_.default_priority);
  return TaskQueueHandle(std::move(queue), GetWeakPtr());
}

void SequenceManagerImpl::SetDefaultTaskQueue(TaskQueueImpl* queue) {
  controller_->SetDefaultTaskRunner(
      queue->task_runner(),
      settings_.posting_priority_converter.Run(queue->GetQueuePriority()));
}

void SequenceManagerImpl::SetDefaultTaskRunner(
    scoped_refptr<SingleThreadTaskRunner> runner, uint8_t priority) {
  controller_->SetDefaultTaskRunner(
      std::move(runner), settings_.posting_priority_converter.Run(priority));
}

scoped_refptr<SingleThreadTaskRunner>
SequenceManagerImpl::GetDefaultTaskRunner() {
  return controller_->GetDefaultTaskRunner();
}

void SequenceManagerImpl::SetManagerObserver(
    SequenceManagerObserver* observer) {
  main_thread_only_.observer = observer;
}

void SequenceManagerImpl::AddTaskRunObserver(TaskRunObserver* observer) {
  main_thread_only_.task_run_observers.AddObserver(observer);
}

void SequenceManagerImpl::RemoveTaskRunObserver(TaskRunObserver* observer) {
  main_thread_only_.task_run_observers.RemoveObserver(observer);
}

void SequenceManagerImpl::AddTaskTimingObserver(TaskTimingObserver* observer) {
  auto& observers = main_thread_only_.task_timing_observers;
  if (std::find(observers.begin(), observers.end(), observer) !=
      observers.end()) {
    return;
  }
  observers.push_back(observer);
}

void SequenceManagerImpl::RemoveTaskTimingObserver(
    TaskTimingObserver* observer) {
  auto& observers = main_thread_only_.task_timing_observers;
  observers.erase(std::remove(observers.begin(), observers.end(), observer),
                  observers.end());
}

void SequenceManagerImpl::SetTimeDomain(TimeDomain* time_domain) {
  time_domain->OnAssignedToSequenceManager(this);
  controller_->SetTickClock(time_domain);
  main_thread_only_.time_domain = time_domain;
  clock_.store(time_domain, std::memory_order_release);
}

void SequenceManagerImpl::ResetTimeDomain() {
  controller_->SetTickClock(main_thread_only_.default_clock);
  clock_.store(main_thread_only_.default_clock, std::memory_order_release);
  main_thread_only_.time_domain = nullptr;
}

const TickClock* SequenceManagerImpl::GetTickClock() const {
  return clock_.load(std::memory_order_acquire);
}

TimeTicks SequenceManagerImpl::NowTicks() const {
  return GetTickClock()->NowTicks();
}

std::optional<WakeUp> SequenceManagerImpl::GetNextDelayedWakeUp() const {
  return main_thread_only_.wake_up_queue->GetNextDelayedWakeUp();
}

void SequenceManagerImpl::WillQueueTask(Task* task) {
  controller_->AnnotatePostedTask(*task);
}

void SequenceManagerImpl::MaybeAddLeewayToTask(Task& task) const {
  if (main_thread_only_.time_domain == nullptr)
    task.leeway = MessagePump::GetLeeway();
}

void SequenceManagerImpl::ScheduleWork() { controller_->ScheduleWork(); }

AtomicFlagSet::Flag
SequenceManagerImpl::GetFlagToRequestReloadForEmptyQueue(TaskQueueImpl* queue) {
  return empty_queues_to_reload_.AddFlag(BindRepeating(
      &TaskQueueImpl::ReloadEmptyImmediateWorkQueue, Unretained(queue)));
}

std::optional<WakeUp>
SequenceManagerImpl::AdjustWakeUp(std::optional<WakeUp> wake_up,
                                  LazyNow* lazy_now) const {
  if (!wake_up) return std::nullopt;
  if (lazy_now->Now() >= wake_up->earliest_time()) return WakeUp{};
  // A time domain decides for itself when idle.
  if (main_thread_only_.time_domain != nullptr) return std::nullopt;
  return wake_up;
}

void SequenceManagerImpl::SetNextWakeUp(LazyNow* lazy_now,
                                        std::optional<WakeUp> wake_up) {
  const std::optional<WakeUp> adjusted = AdjustWakeUp(wake_up, lazy_now);
  if (adjusted && adjusted->is_immediate()) {
    ScheduleWork();
  } else {
    controller_->ScheduleDelayedDoWork(lazy_now, adjusted);
  }
}

void SequenceManagerImpl::UnregisterTaskQueueImpl(
    std::unique_ptr<TaskQueueImpl> queue) {
  TRACE_EVENT("sequence_manager", "SequenceManagerImpl::UnregisterTaskQueue");
  TaskQueueImpl* raw = queue.get();
  main_thread_only_.selector.RemoveQueue(raw);
  raw->UnregisterTaskQueue();
  main_thread_only_.active_queues.erase(raw);
  // Deleted once no task of the queue can be on the stack.
  std::unique_ptr<TaskQueueImpl> replaced;
  auto it = main_thread_only_.queues_to_delete.find(raw);
  if (it != main_thread_only_.queues_to_delete.end()) {
    replaced = std::move(it->second);
    it->second = std::move(queue);
  } else {
    main_thread_only_.queues_to_delete.emplace(raw, std::move(queue));
  }
}

void SequenceManagerImpl::ReloadEmptyWorkQueues() {
  work_tracker_.WillReloadImmediateWorkQueues();
  empty_queues_to_reload_.RunActiveCallbacks();
}

void SequenceManagerImpl::MoveReadyDelayedTasksToWorkQueues(LazyNow* lazy_now) {
  TRACE_EVENT("disabled-by-default-sequence_manager",
              "SequenceManagerImpl::MoveReadyDelayedTasksToWorkQueues");
  // Nothing delayed is waiting: no clock read and no shared counter touched
  // (the counter is the posting threads' cache line).
  if (main_thread_only_.wake_up_queue->empty() &&
      main_thread_only_.non_waking_wake_up_queue->empty()) {
    return;
  }
  // Every task moved in one step shares one order.
  const EnqueueOrder order = GetNextSequenceNumber();
  main_thread_only_.wake_up_queue->MoveReadyDelayedTasksToWorkQueues(lazy_now,
                                                                     order);
  main_thread_only_.non_waking_wake_up_queue->MoveReadyDelayedTasksToWorkQueues(
      lazy_now, order);
}

std::optional<SelectedTask>
SequenceManagerImpl::SelectNextTask(LazyNow* lazy_now,
                                    SelectTaskOption option) {
  TRACE_EVENT("disabled-by-default-sequence_manager",
              "SequenceManagerImpl::SelectNextTask");
  ReloadEmptyWorkQueues();
  // With nothing delayed waiting and its trace off, the move has nothing
  // to do or to show.
  if (!main_thread_only_.wake_up_queue->empty() ||
      !main_thread_only_.non_waking_wake_up_queue->empty() ||
      TRACE_EVENT_CATEGORY_ENABLED("disabled-by-default-sequence_manager")) {
    MoveReadyDelayedTasksToWorkQueues(lazy_now);
  }
  if (lazy_now->HasValue() &&
      lazy_now->Now() >= main_thread_only_.next_time_to_reclaim_memory) {
    main_thread_only_.memory_reclaim_scheduled = true;
  }
  while (true) {
    WorkQueue* work_queue = main_thread_only_.selector.SelectWorkQueueToService(
        static_cast<WorkQueueSelector::SelectTaskOption>(option));
    if (TRACE_EVENT_CATEGORY_ENABLED(
            "disabled-by-default-sequence_manager.debug")) {
      TRACE_EVENT_INSTANT(
          "disabled-by-default-sequence_manager.debug",
          "SequenceManager:select_task_snapshot",
          [&](perfetto::EventArgs& args) {
            args.Annotate("snapshot",
                          JsonWriter::WriteWithOptionsOrEmpty(
                              Value(DumpState(work_queue, false)), 0, 200));
          });
    }
    if (work_queue == nullptr) return std::nullopt;
    if (work_queue->RemoveCancelledTasks(/*all=*/false)) continue;
    TaskQueueImpl* queue = work_queue->task_queue();
    if (!work_queue->GetFrontTask()->nestable &&
        main_thread_only_.nesting_depth > 0) {
      // Not in a nested loop: hold it back until the nesting ends.
      main_thread_only_.non_nestable_task_queue.push_back(
          TaskQueueImpl::DeferredNonNestableTask{
              work_queue->TakeTaskFromWorkQueue(), queue,
              work_queue->queue_type()});
      continue;
    }
    const bool wall_time = ShouldRecordTaskTiming(queue);
    const bool thread_time = wall_time && HasNonStopTimeStampCounter() &&
                             settings_.randomised_sampling_enabled &&
                             ShouldRecordSubsampledMetric(0.001);
    const uint8_t priority = queue->GetQueuePriority();
    main_thread_only_.task_execution_stack.emplace_back(
        work_queue, queue, wall_time, thread_time, priority);
    RunningTaskRecord& record = main_thread_only_.task_execution_stack.back();
    // The usual task: no time to record, no quiescence to note, no observer
    // to tell and its trace off; the notification would do nothing.
    if (wall_time || queue->should_monitor_quiescence() ||
        !main_thread_only_.task_run_observers.empty() ||
        queue->HasTaskObservers() ||
        TRACE_EVENT_CATEGORY_ENABLED("disabled-by-default-sequence_manager")) {
      NotifyWillProcessTask(&record, lazy_now);
    }
    if (!record.task.WillRunTask()) {
      // Its cancel handle is gone: run nothing in its place.
      record.task.task = BindOnce([] {});
    }
    work_tracker_.AssertHasWork();
    // Built in place: a SelectedTask only copies.
    return std::optional<SelectedTask>(std::in_place, record.task,
                                       queue->trace_logger(), priority,
                                       PostingPriority(priority),
                                       record.queue_name);
  }
}

void SequenceManagerImpl::DidRunTask(LazyNow* lazy_now) {
  work_tracker_.AssertHasWork();
  CHECK(!main_thread_only_.task_execution_stack.empty())
      << "No task is running";
  RunningTaskRecord& record = main_thread_only_.task_execution_stack.back();
  // The usual task: no time recorded (so none to end or report), no
  // observer to tell and its trace off; the notification would do nothing.
  if (record.timing.has_wall_time() ||
      !main_thread_only_.task_run_observers.empty() ||
      record.task_queue->HasTaskObservers() ||
      TRACE_EVENT_CATEGORY_ENABLED("disabled-by-default-sequence_manager")) {
    NotifyDidProcessTask(&record, lazy_now);
  }
  HoldRunnerReference(std::move(record.task.task_runner));
  main_thread_only_.task_execution_stack.pop_back();
  if (main_thread_only_.nesting_depth == 0 &&
      !main_thread_only_.queues_to_delete.empty()) {
    DeleteQueuesToDelete();
  }
}

void SequenceManagerImpl::ReleaseHeldRunnerReferences() {
  const SequencedTaskRunner* runner =
      std::exchange(main_thread_only_.held_runner, nullptr);
  const int32_t count =
      std::exchange(main_thread_only_.held_runner_references, 0);
  // Last: the release may destroy the runner.
  if (runner != nullptr) runner->ReleaseMany(count);
}

void SequenceManagerImpl::DeleteQueuesToDelete() {
  // Runs after every task at depth 0; there is seldom anything to delete.
  if (main_thread_only_.queues_to_delete.empty()) return;
  std::map<TaskQueueImpl*, std::unique_ptr<TaskQueueImpl>> to_delete =
      std::move(main_thread_only_.queues_to_delete);
  main_thread_only_.queues_to_delete.clear();
}

std::optional<WakeUp>
SequenceManagerImpl::GetPendingWakeUp(LazyNow* lazy_now,
                                      SelectTaskOption option) {
  // Asked after every task; mostly nothing delayed is waiting.
  if (!main_thread_only_.wake_up_queue->empty()) {
    main_thread_only_.wake_up_queue->RemoveAllCanceledDelayedTasksFromFront(
        lazy_now);
  }
  if (!main_thread_only_.non_waking_wake_up_queue->empty()) {
    main_thread_only_.non_waking_wake_up_queue
        ->RemoveAllCanceledDelayedTasksFromFront(lazy_now);
  }
  const auto selector_option =
      static_cast<WorkQueueSelector::SelectTaskOption>(option);
  if (main_thread_only_.selector.GetHighestPendingPriority(selector_option))
    return WakeUp{};
  ReloadEmptyWorkQueues();
  if (main_thread_only_.selector.GetHighestPendingPriority(selector_option))
    return WakeUp{};
  if (option == SelectTaskOption::kSkipDelayedTask) return std::nullopt;
  return AdjustWakeUp(GetNextDelayedWakeUp(), lazy_now);
}

bool SequenceManagerImpl::HasPendingHighResolutionTasks() {
  const std::optional<WakeUp> wake_up = GetNextDelayedWakeUp();
  return wake_up && wake_up->delay_policy == DelayPolicy::kPrecise;
}

void SequenceManagerImpl::OnBeginWork() { work_tracker_.OnBeginWork(); }

void SequenceManagerImpl::SetRunTaskSynchronouslyAllowed(bool allowed) {
  work_tracker_.SetRunTaskSynchronouslyAllowed(allowed);
}

bool SequenceManagerImpl::OnIdle() {
  ReleaseHeldRunnerReferences();
  if (main_thread_only_.time_domain != nullptr &&
      main_thread_only_.time_domain->MaybeFastForwardToWakeUp(
          GetNextDelayedWakeUp(), controller_->ShouldQuitWhenIdle())) {
    return true;
  }
  if (main_thread_only_.memory_reclaim_scheduled) {
    TRACE_EVENT("sequence_manager", "SequenceManagerImpl::MaybeReclaimMemory");
    ReclaimMemory();
    main_thread_only_.next_time_to_reclaim_memory =
        NowTicks() + kReclaimMemoryInterval;
    main_thread_only_.memory_reclaim_scheduled = false;
  }
  RunOnNextIdleCallbacks();
  if (main_thread_only_.task_execution_stack.empty()) work_tracker_.OnIdle();
  return false;
}

void SequenceManagerImpl::AddOnNextIdleCallback(OnceClosure callback) {
  main_thread_only_.on_next_idle_callbacks.push_back(std::move(callback));
}

void SequenceManagerImpl::RunOnNextIdleCallbacks() {
  auto& callbacks = main_thread_only_.on_next_idle_callbacks;
  if (std::none_of(callbacks.begin(), callbacks.end(),
                   [](const OnceClosure& c) { return !c.is_null(); })) {
    return;
  }
  const bool outermost = !main_thread_only_.notifying_idle_callbacks;
  main_thread_only_.notifying_idle_callbacks = true;
  // Index loop: a callback may add callbacks.
  for (size_t i = 0; i < callbacks.size(); ++i) {
    if (callbacks[i].is_null()) continue;
    OnceClosure callback = std::move(callbacks[i]);
    callbacks[i] = OnceClosure();
    std::move(callback).Run();
  }
  if (!outermost) return;
  main_thread_only_.notifying_idle_callbacks = false;
  callbacks.erase(
      std::remove_if(callbacks.begin(), callbacks.end(),
                     [](const OnceClosure& c) { return c.is_null(); }),
      callbacks.end());
}

void SequenceManagerImpl::ReclaimMemory() {
  LazyNow lazy_now(GetTickClock());
  // A copy: a task destructor met on the way may unregister queues.
  const std::vector<TaskQueueImpl*> queues(
      main_thread_only_.active_queues.begin(),
      main_thread_only_.active_queues.end());
  for (TaskQueueImpl* queue : queues) {
    // Unregistered queues live on in queues_to_delete until a task ends at
    // depth 0, which cannot happen during this walk; check their state.
    if (main_thread_only_.active_queues.count(queue) == 0) continue;
    queue->ReclaimMemory(lazy_now.Now());
    if (queue->IsUnregistered()) continue;
    queue->delayed_work_queue()->RemoveCancelledTasks(/*all=*/false);
    if (queue->IsUnregistered()) continue;
    queue->immediate_work_queue()->RemoveCancelledTasks(/*all=*/false);
  }
}

void SequenceManagerImpl::RemoveAllCanceledTasksFromFrontOfWorkQueues() {
  for (TaskQueueImpl* queue : main_thread_only_.active_queues) {
    queue->delayed_work_queue()->RemoveCancelledTasks(/*all=*/false);
    queue->immediate_work_queue()->RemoveCancelledTasks(/*all=*/false);
  }
}

bool SequenceManagerImpl::IsIdle() {
  ReloadEmptyWorkQueues();
  RemoveAllCanceledTasksFromFrontOfWorkQueues();
  return !main_thread_only_.selector.GetHighestPendingPriority();
}

bool SequenceManagerImpl::TakeQuiescence() {
  const bool ran = main_thread_only_.task_was_run_on_quiescence_monitored_queue;
  main_thread_only_.task_was_run_on_quiescence_monitored_queue = false;
  return !ran;
}

void SequenceManagerImpl::SetWorkBatchSize(int32_t work_batch_size) {
  controller_->SetWorkBatchSize(work_batch_size);
}

void SequenceManagerImpl::EnableCrashKeys(const char* async_stack_crash_key) {
  main_thread_only_.async_stack_crash_key =
      debug::AllocateCrashKey(async_stack_crash_key, 64);
}

uint8_t SequenceManagerImpl::GetPriorityCount() const {
  return settings_.priority_count;
}

std::vector<TaskQueueImpl*>
SequenceManagerImpl::ListLowestPostingPriorityQueues() const {
  std::vector<TaskQueueImpl*> queues;
  for (TaskQueueImpl* queue : main_thread_only_.active_queues) {
    if (settings_.posting_priority_converter.Run(queue->GetQueuePriority()) ==
        0) {
      queues.push_back(queue);
    }
  }
  return queues;
}

size_t SequenceManagerImpl::GetPendingTaskCount() const {
  size_t count = 0;
  for (TaskQueueImpl* queue : main_thread_only_.active_queues)
    count += queue->GetNumberOfPendingTasks();
  return count;
}

void SequenceManagerImpl::AddDestructionObserver(
    DestructionObserver* observer) {
  main_thread_only_.destruction_observers.AddObserver(observer);
}

void SequenceManagerImpl::RemoveDestructionObserver(
    DestructionObserver* observer) {
  main_thread_only_.destruction_observers.RemoveObserver(observer);
}

void SequenceManagerImpl::OnTaskQueueEnabled(TaskQueueImpl* queue) {
  if (queue->HasTaskToRunImmediatelyOrReadyDelayedTask() &&
      !queue->BlockedByFence()) {
    ScheduleWork();
  }
}

void SequenceManagerImpl::OnWorkAvailable() { work_tracker_.OnBeginWork(); }

void SequenceManagerImpl::OnBeginNestedRunLoop() {
  ++main_thread_only_.nesting_depth;
  if (main_thread_only_.observer != nullptr)
    main_thread_only_.observer->OnBeginNestedRunLoop();
}

void SequenceManagerImpl::OnExitNestedRunLoop() {
  --main_thread_only_.nesting_depth;
  if (main_thread_only_.nesting_depth == 0) {
    LazyNow lazy_now(GetTickClock());
    auto& deferred = main_thread_only_.non_nestable_task_queue;
    // Last first: each goes to the front, so they end in deferral order.
    while (!deferred.empty()) {
      TaskQueueImpl::DeferredNonNestableTask task = std::move(deferred.back());
      deferred.pop_back();
      if (!task.task.queue_time.is_null())
        task.task.queue_time = lazy_now.Now();
      TaskQueueImpl* queue = task.task_queue;
      queue->RequeueDeferredNonNestableTask(std::move(task));
    }
  }
  if (main_thread_only_.observer != nullptr)
    main_thread_only_.observer->OnExitNestedRunLoop();
}

// --- Notifications around each task ------------------------------------

namespace {

// Writes |value| in uppercase hexadecimal, right to left, ending before
// |end|; returns the new start.
char* WriteHexBackwards(uintptr_t value, char* end) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  do {
    *--end = kDigits[value & 0xF];
    value >>= 4;
  } while (value != 0);
  return end;
}

}  // namespace

// The async-stack crash key is enabled by a process-wide switch that
// nothing turns on.
constexpr bool kAsyncStackCrashKeySwitch = false;

void SequenceManagerImpl::NotifyWillProcessTask(RunningTaskRecord* record,
                                                LazyNow* lazy_now) {
  TRACE_EVENT("disabled-by-default-sequence_manager",
              "SequenceManagerImpl::NotifyWillProcessTaskObservers");
  if (kAsyncStackCrashKeySwitch &&
      main_thread_only_.async_stack_crash_key != nullptr) {
    std::array<char, 64>& buffer = main_thread_only_.async_stack_buffer;
    char* end = buffer.data() + buffer.size() - 1;
    *end = '\0';
    char* pos = WriteHexBackwards(
        reinterpret_cast<uintptr_t>(record->task.task_backtrace[0]), end);
    *--pos = 'x';
    *--pos = '0';
    *--pos = ' ';
    pos = WriteHexBackwards(
        reinterpret_cast<uintptr_t>(record->task.posted_from.program_counter()),
        pos);
    *--pos = 'x';
    *--pos = '0';
    debug::SetCrashKeyValue(
        main_thread_only_.async_stack_crash_key,
        std::string_view(pos, static_cast<size_t>(end - pos)));
  }
  TaskQueueImpl* queue = record->task_queue;
  if (queue->should_monitor_quiescence())
    main_thread_only_.task_was_run_on_quiescence_monitored_queue = true;
  // Decided when the record was made, just before this call.
  const bool recorded = record->timing.has_wall_time();
  if (recorded) record->timing.RecordTaskStart(lazy_now);
  if (!queue->should_notify_observers()) return;
  // Most tasks have no observer to tell: skip the walk and the blocked test.
  if (!main_thread_only_.task_run_observers.empty() ||
      queue->HasTaskObservers()) {
    const bool blocked =
        queue->WasBlockedOrLowPriority(record->task.enqueue_order);
    {
      TRACE_EVENT("disabled-by-default-sequence_manager",
                  "SequenceManager.WillProcessTaskObservers");
      for (TaskRunObserver& observer : main_thread_only_.task_run_observers)
        observer.WillProcessTask(record->task, blocked);
    }
    {
      TRACE_EVENT("disabled-by-default-sequence_manager",
                  "SequenceManager.QueueNotifyWillProcessTask");
      queue->NotifyWillProcessTask(record->task, blocked);
    }
  }
  if (recorded) {
    if (main_thread_only_.nesting_depth == 0) {
      TRACE_EVENT("disabled-by-default-sequence_manager",
                  "SequenceManager.WillProcessTaskTimeObservers");
      const std::vector<TaskTimingObserver*> observers =
          main_thread_only_.task_timing_observers;
      for (TaskTimingObserver* observer : observers)
        observer->WillProcessTask(record->timing.start_time());
    }
    TRACE_EVENT("disabled-by-default-sequence_manager",
                "SequenceManager.QueueOnTaskStarted");
    queue->OnTaskStarted(record->task, record->timing);
  }
}

void SequenceManagerImpl::NotifyDidProcessTask(RunningTaskRecord* record,
                                               LazyNow* lazy_now) {
  TRACE_EVENT("disabled-by-default-sequence_manager",
              "SequenceManagerImpl::NotifyDidProcessTaskObservers");
  TaskQueueImpl* queue = record->task_queue;
  if (!queue->should_notify_observers()) return;
  TaskTiming& timing = record->timing;
  {
    TRACE_EVENT("disabled-by-default-sequence_manager",
                "SequenceManager.QueueOnTaskCompleted");
    if (timing.has_wall_time())
      queue->OnTaskCompleted(record->task, &timing, lazy_now);
  }
  const bool started = timing.state() != TaskTiming::State::kNotStarted;
  const bool recorded = ShouldRecordTaskTiming(queue);
  if (recorded && started) timing.RecordTaskEnd(lazy_now);
  const bool depth_zero = main_thread_only_.nesting_depth == 0;
  if (recorded && started && timing.has_wall_time() && depth_zero) {
    TRACE_EVENT("disabled-by-default-sequence_manager",
                "SequenceManager.DidProcessTaskTimeObservers");
    const std::vector<TaskTimingObserver*> observers =
        main_thread_only_.task_timing_observers;
    for (TaskTimingObserver* observer : observers) {
      observer->DidProcessTask(timing.start_time(), timing.end_time(),
                               record->task.GetDesiredExecutionTime());
    }
  }
  {
    TRACE_EVENT("disabled-by-default-sequence_manager",
                "SequenceManager.DidProcessTaskObservers");
    if (!main_thread_only_.task_run_observers.empty()) {
      for (TaskRunObserver& observer : main_thread_only_.task_run_observers)
        observer.DidProcessTask(record->task);
    }
  }
  if (queue->HasTaskObservers()) {
    TRACE_EVENT("disabled-by-default-sequence_manager",
                "SequenceManager.QueueNotifyDidProcessTask");
    queue->NotifyDidProcessTask(record->task);
  }
  if (timing.has_wall_time() && recorded && depth_zero) {
    const TimeDelta duration = timing.end_time() - timing.start_time();
    if (duration > kLongTaskThreshold) {
      TRACE_EVENT_INSTANT("scheduler.long_tasks", "LongTask",
                          [&](perfetto::EventArgs& args) {
                            args.Annotate("duration", duration.InSecondsF());
                          });
      last_long_task_duration_for_testing_ = duration;
    }
  }
}

void SequenceManagerImpl::EmitTaskDetails(perfetto::EventArgs* args,
                                          const SelectedTask& task) {
  if (!TRACE_EVENT_CATEGORY_ENABLED("scheduler") || args == nullptr) return;
  args->Annotate(
      "task_queue_priority",
      int64_t{settings_.trace_priority_converter.Run(task.priority)});
  args->Annotate("task_queue_name", int64_t{task.queue_name});
}

Value::Dict SequenceManagerImpl::DumpState(const WorkQueue* selected,
                                           bool verbose) const {
  const TimeTicks now = NowTicks();
  Value::Dict state;
  Value::List active;
  for (TaskQueueImpl* queue : main_thread_only_.active_queues)
    active.Append(queue->AsValue(now, verbose));
  state.Set("active_queues", std::move(active));
  Value::List to_delete;
  for (const auto& entry : main_thread_only_.queues_to_delete)
    to_delete.Append(entry.second->AsValue(now, verbose));
  state.Set("queues_to_delete", std::move(to_delete));
  state.Set("selector", main_thread_only_.selector.AsValue());
  if (selected != nullptr) {
    state.Set("selected_queue", selected->task_queue()->GetName());
    state.Set("work_queue_name", selected->name());
  }
  Value::Dict time_domain;
  if (main_thread_only_.time_domain != nullptr)
    time_domain.Set("name", main_thread_only_.time_domain->GetName());
  state.Set("time_domain", std::move(time_domain));
  state.Set("wake_up_queue", main_thread_only_.wake_up_queue->AsValue(now));
  state.Set("non_waking_wake_up_queue",
            main_thread_only_.non_waking_wake_up_queue->AsValue(now));
  return state;
}

std::string SequenceManagerImpl::DescribeAllPendingTasks() const {
  Value value(DumpState(nullptr, true));
  std::string json;
  if (!JsonWriter::WriteWithOptions(value, 0, &json, 200)) return std::string();
  return json;
}

}  // namespace internal
}  // namespace base::sequence_manager
