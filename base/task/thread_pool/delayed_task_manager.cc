/*
 * Keeps delayed tasks in a vector arranged as a heap whose front is the task due first, all under
 * lock_. AddDelayedTask pushes a task and, once Start has set a service runner, posts an immediate
 * processing only when the front's run time or policy changes. ProcessRipeTasks pops the due
 * tasks, runs their post-now callbacks outside the lock and then schedules one delayed processing
 * for the new front. Tasks added before Start are first looked at by the processing pass that
 * Start runs.
 */
#include "base/task/thread_pool/delayed_task_manager.h"

#include <algorithm>

#include "base/check.h"
#include "base/functional/bind.h"
#include "base/location.h"

namespace base {

namespace {

// std heap functions build a max-heap: "less" means "due later".
template <typename Entry>
bool DueLater(const Entry& a, const Entry& b) {
  // The arguments are swapped: a ranks below b when b's task comes first, so the top of the
  // max-heap is the earliest task.
  return DelayedTaskBefore(b.task, a.task);
}

}  // namespace

DelayedTaskManager::DelayedTaskManager(TimeDelta max_precise_delay)
    : max_precise_delay_(max_precise_delay) {
  // Unretained holds no reference, so the manager must outlive every processing it posts to the
  // service runner.
  process_ripe_tasks_ =
      BindRepeating(&DelayedTaskManager::ProcessRipeTasks, Unretained(this));
}

DelayedTaskManager::~DelayedTaskManager() = default;

void DelayedTaskManager::Start(
    scoped_refptr<SequencedTaskRunner> service_runner) {
  {
    AutoLock lock(lock_);
    CHECK(!service_runner_);
    service_runner_ = std::move(service_runner);
  }
  // AddDelayedTask posts nothing before Start, so this pass handles the tasks that are already
  // queued and schedules the next processing.
  ProcessRipeTasks();
}

std::pair<TimeTicks, DelayPolicy> DelayedTaskManager::RipestLocked() const {
  if (queue_.empty()) return {TimeTicks::Max(), DelayPolicy::kFlexibleNoSooner};
  return {queue_.front().task.delayed_run_time,
          queue_.front().task.delay_policy};
}

void DelayedTaskManager::PushLocked(Entry entry) {
  queue_.push_back(std::move(entry));
  std::push_heap(queue_.begin(), queue_.end(), &DueLater<Entry>);
}

DelayedTaskManager::Entry DelayedTaskManager::PopLocked() {
  std::pop_heap(queue_.begin(), queue_.end(), &DueLater<Entry>);
  Entry entry = std::move(queue_.back());
  queue_.pop_back();
  return entry;
}

void DelayedTaskManager::AddDelayedTask(ThreadPoolTask task,
                                        PostNowCallback post_now) {
  CHECK(!task.task.is_null());
  std::pair<TimeTicks, DelayPolicy> ripest;
  scoped_refptr<SequencedTaskRunner> runner;
  {
    AutoLock lock(lock_);
    // With a one-hour limit, a Precise task queued at t and due at t+1h becomes FlexibleNoSooner,
    // while one due at t+59min stays Precise.
    if (task.delay_policy == DelayPolicy::kPrecise &&
        task.delayed_run_time - task.queue_time >= max_precise_delay_) {
      task.delay_policy = DelayPolicy::kFlexibleNoSooner;
    }
    const std::pair<TimeTicks, DelayPolicy> before = RipestLocked();
    PushLocked(Entry{std::move(task), std::move(post_now)});
    if (!service_runner_) return;
    ripest = RipestLocked();
    // The pairs compare run time first and then policy, so a Precise task due at the same time as
    // a flexible front still counts as a change.
    if (ripest == before) return;
    runner = service_runner_;
  }
  // The post is made after lock_ is released, because ProcessRipeTasks takes lock_ itself.
  if (!ripest.first.is_max()) {
    runner->PostTask(
        Location::Current("AddDelayedTask", "delayed_task_manager", 116),
        process_ripe_tasks_);
  }
}

void DelayedTaskManager::ProcessRipeTasks() {
  std::vector<Entry> ripe;
  TimeTicks next;
  scoped_refptr<SequencedTaskRunner> runner;
  {
    AutoLock lock(lock_);
    const TimeTicks now = TimeTicks::Now();
    // The pending processing has come due, so its slot is freed for the ScheduleProcessing call
    // below. An early, surplus call leaves the slot in place.
    if (now >= scheduled_time_) scheduled_time_ = TimeTicks::Max();
    while (!queue_.empty() &&
           queue_.front().task.earliest_delayed_run_time() <= now) {
      ripe.push_back(PopLocked());
    }
    next = RipestLocked().first;
    runner = service_runner_;
  }
  // The callbacks run without lock_ held, so a callback that reaches this manager again does not
  // block on it.
  for (Entry& entry : ripe)
    std::move(entry.post_now).Run(std::move(entry.task));
  if (runner && !next.is_max()) ScheduleProcessing(next);
}

void DelayedTaskManager::ScheduleProcessing(TimeTicks run_time) {
  scoped_refptr<SequencedTaskRunner> runner;
  {
    AutoLock lock(lock_);
    // One pending processing at the earliest time is enough.
    if (run_time >= scheduled_time_) return;
    // With a processing pending for t+100ms, a request for t+150ms returns above and one for
    // t+50ms takes over the slot. The t+50ms pass then reschedules for whatever is left.
    scheduled_time_ = run_time;
    runner = service_runner_;
  }
  // A run time that has already passed gives a delay of zero rather than a negative one.
  const TimeDelta delay = std::max(TimeDelta(), run_time - TimeTicks::Now());
  runner->PostDelayedTask(FROM_HERE, process_ripe_tasks_,
                          delay.InMicroseconds());
}

size_t DelayedTaskManager::SizeForTesting() {
  AutoLock lock(lock_);
  return queue_.size();
}

std::pair<TimeTicks, DelayPolicy> DelayedTaskManager::RipestForTesting() {
  AutoLock lock(lock_);
  return RipestLocked();
}

}  // namespace base
