// Profiles the workers of one thread group of the thread pool. The group's
// workers report when they start, become active, go idle and exit; during
// a profiling period one sampling profiler runs for every worker that has
// become active, its profile tagged with the group's type. Profile
// builders, sampling parameters and the profilers themselves come from a
// process-wide client and a profiler factory.
#ifndef BASE_PROFILER_THREAD_GROUP_PROFILER_H_
#define BASE_PROFILER_THREAD_GROUP_PROFILER_H_

#include <cstdint>
#include <map>
#include <memory>

#include "base/functional/callback.h"
#include "base/memory/scoped_refptr.h"
#include "base/profiler/profile_builder.h"
#include "base/profiler/stack_sampling_profiler.h"
#include "base/synchronization/waitable_event.h"
#include "base/threading/platform_thread.h"
#include "base/time/time.h"

namespace base {

class SequencedTaskRunner;

class ThreadGroupProfilerClient {
 public:
  // What the client makes for one worker and the profiler factory takes:
  // for instance, what the sampler needs to reach the thread.
  class SamplingTarget {
   public:
    virtual ~SamplingTarget() = default;
  };

  virtual ~ThreadGroupProfilerClient() = default;

  virtual StackSamplingProfiler::SamplingParams GetSamplingParams() = 0;
  // A builder that runs |on_profile_completed| once its profile is done.
  virtual std::unique_ptr<ProfileBuilder>
  CreateProfileBuilder(OnceClosure on_profile_completed) = 0;
  virtual std::unique_ptr<SamplingTarget>
  CreateSamplingTarget(uintptr_t worker_key, PlatformThreadId thread_id) = 0;

  // The process's client (not owned); null when none is installed.
  static void Set(ThreadGroupProfilerClient* client);
  static ThreadGroupProfilerClient* Get();
};

class ThreadGroupProfiler {
 public:
  // One worker's profiler: destroying it destroys its sampling profiler,
  // which waits for the collection to finish.
  class PerThreadProfiler {
   public:
    virtual ~PerThreadProfiler() = default;
    virtual void Start() = 0;
  };

  using ProfilerFactory = RepeatingCallback<std::unique_ptr<PerThreadProfiler>(
      PlatformThreadId thread_id,
      const StackSamplingProfiler::SamplingParams& params,
      std::unique_ptr<ProfileBuilder> builder,
      std::unique_ptr<ThreadGroupProfilerClient::SamplingTarget> target)>;

  // All table work runs on |task_runner|, a sequence. |thread_group_type|
  // is the value of every profile's "ThreadGroupType" metadata.
  ThreadGroupProfiler(scoped_refptr<SequencedTaskRunner> task_runner,
                      int64_t thread_group_type, ProfilerFactory factory);
  ThreadGroupProfiler(const ThreadGroupProfiler&) = delete;
  ThreadGroupProfiler& operator=(const ThreadGroupProfiler&) = delete;
  // After the group's workers have exited and its sequence has no work
  // left.
  ~ThreadGroupProfiler();

  // Hooks, called by the thread group on the worker's own thread. A worker
  // reports active and idle only after it has reported started. |worker| is
  // the worker's thread object.
  void OnWorkerThreadStarted(const void* worker);
  void OnWorkerThreadActive(const void* worker);
  void OnWorkerThreadIdle(const void* worker);
  // Waits until the profiler has let go of the worker, or until Shutdown.
  void OnWorkerThreadExiting(const void* worker);

  // Opens a profiling period of |length|: the workers active now and those
  // that become active in it are profiled. |on_complete| runs when the last
  // profile of the period has finished.
  void StartProfilingPeriod(TimeDelta length, OnceClosure on_complete);

  // From now on exiting workers do not wait for the profiler.
  void Shutdown() { shutdown_event_.Signal(); }

  // Runs on the sequence: the workers now profiled.
  size_t ProfiledWorkerCountForTesting() const { return profilers_.size(); }

 private:
  struct WorkerEntry {
    PlatformThreadId thread_id = 0;
    bool idle = true;
  };

  void AddWorker(uintptr_t key, PlatformThreadId thread_id);
  void MarkActive(uintptr_t key);
  void MarkIdle(uintptr_t key);
  void RemoveWorker(uintptr_t key, std::shared_ptr<WaitableEvent> done);
  void OpenPeriod(TimeTicks end, OnceClosure on_complete);

  void StartProfilingWorker(uintptr_t key, PlatformThreadId thread_id);
  std::unique_ptr<PerThreadProfiler> CreateSamplingProfilerForThread(
      uintptr_t key, PlatformThreadId thread_id,
      const StackSamplingProfiler::SamplingParams& params);
  void OnProfileFinished(uintptr_t key);
  void RemoveWorkerThread(uintptr_t key);
  void RunCompletionIfCurrent(uint64_t generation);
  void RunCompletion();

  const scoped_refptr<SequencedTaskRunner> task_runner_;
  const int64_t thread_group_type_;
  const ProfilerFactory factory_;
  WaitableEvent shutdown_event_;

  // On the sequence only.
  std::map<uintptr_t, WorkerEntry> workers_;
  std::map<uintptr_t, std::unique_ptr<PerThreadProfiler>> profilers_;
  bool period_active_ = false;
  TimeTicks period_end_;
  OnceClosure completion_;
  // Cancels a pending completion task: a task runs only when the
  // generation it was posted with is still current.
  uint64_t completion_generation_ = 0;
};

}  // namespace base

#endif  // BASE_PROFILER_THREAD_GROUP_PROFILER_H_
