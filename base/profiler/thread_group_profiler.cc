/*
 * Profiles the worker threads of one thread group during timed periods, keeping all of its
 * bookkeeping on one sequenced task runner. Worker callbacks and StartProfilingPeriod post tasks
 * that update workers_ (each worker's thread id and idle flag) and profilers_. Opening a period
 * starts a sampling profiler for each non-idle worker. A worker that turns active later gets one
 * if at least a second of the period remains. Each profile's end is posted back to the sequence,
 * and the period's completion runs when the last profiler is gone, or at the period's end if the
 * last profiled worker exited early.
 */
#include "base/profiler/thread_group_profiler.h"

#include <cmath>
#include <limits>
#include <utility>

#include "base/functional/bind.h"
#include "base/location.h"
#include "base/task/sequenced_task_runner.h"
#include "base/threading/thread_restrictions.h"

namespace base {

namespace {

// A process-wide client, null until Set is called; StartProfilingWorker does nothing without one.
ThreadGroupProfilerClient* g_client = nullptr;

// A worker is not profiled when less than this much of the period is left.
constexpr TimeDelta kMinimumRemainingPeriod = Seconds(1);

// The worker's address serves as its map key, so every callback for one worker must pass the same
// pointer.
uintptr_t KeyOf(const void* worker) {
  return reinterpret_cast<uintptr_t>(worker);
}

// floor(remaining / interval) as a 32-bit count, saturating; 0 when the
// quotient is not a number.
int32_t SampleCount(TimeDelta remaining, TimeDelta interval) {
  // For example, 2.25 s remaining at a 100 ms interval gives floor(22.5) = 22 samples.
  const double quotient = std::floor(remaining / interval);
  if (std::isnan(quotient)) return 0;
  if (quotient >= static_cast<double>(std::numeric_limits<int32_t>::max()))
    return std::numeric_limits<int32_t>::max();
  if (quotient <= static_cast<double>(std::numeric_limits<int32_t>::min()))
    return std::numeric_limits<int32_t>::min();
  return static_cast<int32_t>(quotient);
}

}  // namespace

void ThreadGroupProfilerClient::Set(ThreadGroupProfilerClient* client) {
  g_client = client;
}

ThreadGroupProfilerClient* ThreadGroupProfilerClient::Get() { return g_client; }

// Every task this object posts holds it unretained, so it must outlive all of them.
ThreadGroupProfiler::ThreadGroupProfiler(
    scoped_refptr<SequencedTaskRunner> task_runner, int64_t thread_group_type,
    ProfilerFactory factory)
    : task_runner_(std::move(task_runner)),
      thread_group_type_(thread_group_type), factory_(std::move(factory)) {}

ThreadGroupProfiler::~ThreadGroupProfiler() = default;

// Called on the starting worker itself: the caller's thread id recorded here is the thread that is
// sampled later.
void ThreadGroupProfiler::OnWorkerThreadStarted(const void* worker) {
  task_runner_->PostTask(Location::Current("OnWorkerThreadStarted"),
                         BindOnce(&ThreadGroupProfiler::AddWorker,
                                  Unretained(this), KeyOf(worker),
                                  PlatformThread::CurrentId()));
}

void ThreadGroupProfiler::OnWorkerThreadActive(const void* worker) {
  task_runner_->PostTask(Location::Current("OnWorkerThreadActive"),
                         BindOnce(&ThreadGroupProfiler::MarkActive,
                                  Unretained(this), KeyOf(worker)));
}

void ThreadGroupProfiler::OnWorkerThreadIdle(const void* worker) {
  task_runner_->PostTask(Location::Current("OnWorkerThreadIdle"),
                         BindOnce(&ThreadGroupProfiler::MarkIdle,
                                  Unretained(this), KeyOf(worker)));
}

void ThreadGroupProfiler::OnWorkerThreadExiting(const void* worker) {
  // Shared with the task, which may run after this worker stopped waiting.
  auto done = std::make_shared<WaitableEvent>(
      WaitableEvent::ResetPolicy::kManual,
      WaitableEvent::InitialState::kNotSignaled);
  task_runner_->PostTask(Location::Current("OnWorkerThreadExiting"),
                         BindOnce(&ThreadGroupProfiler::RemoveWorker,
                                  Unretained(this), KeyOf(worker), done));
  // Blocks the exiting worker until its profiler is dropped and its entry erased, or until
  // shutdown_event_ is signaled.
  WaitableEvent* events[] = {done.get(), &shutdown_event_};
  ScopedAllowBaseSyncPrimitivesOutsideBlockingScope allow;
  WaitableEvent::WaitMany(events, 2);
}

void ThreadGroupProfiler::StartProfilingPeriod(TimeDelta length,
                                               OnceClosure on_complete) {
  // The period's end is fixed when this is posted, not when the task runs.
  task_runner_->PostTask(Location::Current("StartProfilingPeriod"),
                         BindOnce(&ThreadGroupProfiler::OpenPeriod,
                                  Unretained(this), TimeTicks::Now() + length,
                                  std::move(on_complete)));
}

void ThreadGroupProfiler::AddWorker(uintptr_t key, PlatformThreadId thread_id) {
  // New workers start idle. emplace leaves any existing entry for the same key unchanged.
  workers_.emplace(key, WorkerEntry{thread_id, true});
}

void ThreadGroupProfiler::MarkActive(uintptr_t key) {
  auto it = workers_.find(key);
  // A worker that was already removed, or never added, is ignored.
  if (it == workers_.end()) return;
  it->second.idle = false;
  if (period_active_) StartProfilingWorker(key, it->second.thread_id);
}

void ThreadGroupProfiler::MarkIdle(uintptr_t key) {
  auto it = workers_.find(key);
  // Going idle does not stop a running profiler; it only keeps OpenPeriod from starting one.
  if (it != workers_.end()) it->second.idle = true;
}

void ThreadGroupProfiler::RemoveWorker(uintptr_t key,
                                       std::shared_ptr<WaitableEvent> done) {
  // The profiler is dropped before done is signaled, so the exiting thread is not released while
  // it still has a profiler.
  if (period_active_) RemoveWorkerThread(key);
  workers_.erase(key);
  done->Signal();
}

void ThreadGroupProfiler::OpenPeriod(TimeTicks end, OnceClosure on_complete) {
  period_active_ = true;
  period_end_ = end;
  completion_ = std::move(on_complete);
  // Idle workers are picked up later by MarkActive.
  for (const auto& [key, entry] : workers_) {
    if (!entry.idle) StartProfilingWorker(key, entry.thread_id);
  }
}

void ThreadGroupProfiler::StartProfilingWorker(uintptr_t key,
                                               PlatformThreadId thread_id) {
  const TimeTicks now = TimeTicks::Now();
  // This also returns once the period is over, because the remaining time is then negative.
  if (period_end_ - now < kMinimumRemainingPeriod) return;
  if (profilers_.count(key)) return;
  ThreadGroupProfilerClient* client = ThreadGroupProfilerClient::Get();
  if (!client) return;
  StackSamplingProfiler::SamplingParams params = client->GetSamplingParams();
  // The sample count makes the profile end near the period's end: 30 s left at 100 ms gives 300
  // samples.
  params.samples_per_profile =
      SampleCount(period_end_ - now, params.sampling_interval);
  std::unique_ptr<PerThreadProfiler> profiler =
      CreateSamplingProfilerForThread(key, thread_id, params);
  if (!profiler) return;
  profiler->Start();
  StackSamplingProfiler::AddProfileMetadataForThread(
      "ThreadGroupType", thread_group_type_, thread_id);
  profilers_.emplace(key, std::move(profiler));
  // Bumping the generation voids any deferred completion already posted by RemoveWorkerThread.
  ++completion_generation_;
}

std::unique_ptr<ThreadGroupProfiler::PerThreadProfiler>
ThreadGroupProfiler::CreateSamplingProfilerForThread(
    uintptr_t key, PlatformThreadId thread_id,
    const StackSamplingProfiler::SamplingParams& params) {
  ThreadGroupProfilerClient* client = ThreadGroupProfilerClient::Get();
  // client is not null-checked here; StartProfilingWorker checks it just before calling this.
  std::unique_ptr<ThreadGroupProfilerClient::SamplingTarget> target =
      client->CreateSamplingTarget(key, thread_id);
  // Run on the sampling thread when the profile is done; the handling
  // belongs on this profiler's sequence. Its bound state is plain values,
  // so destroying it unrun on any thread is harmless.
  OnceClosure on_completed = BindOnce(
      [](scoped_refptr<SequencedTaskRunner> runner,
         ThreadGroupProfiler* profiler, uintptr_t key) {
        runner->PostTask(Location::Current("OnProfileFinished"),
                         BindOnce(&ThreadGroupProfiler::OnProfileFinished,
                                  Unretained(profiler), key));
      },
      task_runner_, Unretained(this), key);
  std::unique_ptr<ProfileBuilder> builder =
      client->CreateProfileBuilder(std::move(on_completed));
  return factory_.Run(thread_id, params, std::move(builder), std::move(target));
}

void ThreadGroupProfiler::OnProfileFinished(uintptr_t key) {
  // A profile whose worker was already removed is ignored, so its end cannot trigger the
  // completion a second time.
  if (profilers_.erase(key) == 0) return;
  if (profilers_.empty()) RunCompletion();
}

void ThreadGroupProfiler::RemoveWorkerThread(uintptr_t key) {
  if (profilers_.erase(key) == 0 || !profilers_.empty()) return;
  // The period goes on: the completion waits for its end, unless another
  // worker is profiled before then.
  const uint64_t generation = ++completion_generation_;
  const TimeDelta left = period_end_ - TimeTicks::Now();
  // The delay is the time left in whole microseconds, clamped to zero once the period is over.
  task_runner_->PostDelayedTask(
      Location::Current("RemoveWorkerThread"),
      BindOnce(&ThreadGroupProfiler::RunCompletionIfCurrent, Unretained(this),
               generation),
      std::max<int64_t>(0, left.InMicroseconds()));
}

void ThreadGroupProfiler::RunCompletionIfCurrent(uint64_t generation) {
  // If a profiler started or another deferral was posted since, the generation has moved on and
  // this task does nothing.
  if (generation == completion_generation_) RunCompletion();
}

void ThreadGroupProfiler::RunCompletion() {
  period_active_ = false;
  // Moving out leaves completion_ empty, so it runs at most once per opened period.
  if (completion_) std::move(completion_).Run();
}

}  // namespace base
