/*
 * Runs the sample collections of every StackSamplingProfiler on one process-wide sampling thread.
 * Start moves the profiler's sampler into a CollectionContext, and Add posts that context to the
 * thread, starting the thread if it is not running. On the thread, RecordSampleTask reposts itself
 * at aligned times until the sample count is reached or Remove stops the sampler; FinishCollection
 * then reports the duration and signals the profiler's event. The destructor posts Remove and
 * blocks on that event. When no collection is left, the thread schedules its own shutdown after an
 * idle delay; any Add in between cancels it, and the next Add joins the exiting thread and starts
 * a new one.
 */
#include "base/profiler/stack_sampling_profiler.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <map>
#include <utility>

#include "base/check.h"
#include "base/functional/bind.h"
#include "base/location.h"
#include "base/metrics/metrics_hashes.h"
#include "base/synchronization/lock.h"
#include "base/task/single_thread_task_runner.h"
#include "base/threading/thread.h"
#include "base/threading/thread_restrictions.h"
#include "base/trace_event/trace_event.h"

namespace base {

namespace {

// Trace category for the start, stop and shutdown events recorded below.
constexpr char kCategory[] = "disabled-by-default-cpu_profiler";

// Source of collection ids, shared by all profilers; fetch_add gives each context its own id even
// when profilers start on several threads at once.
std::atomic<int32_t> g_next_collection_id{0};

// Converts a delay for PostDelayedTask and clamps negative delays to 0. For example, a sample due
// 3 ms ago gives -3000 µs, which becomes 0, so the task runs at once.
int64_t DelayMicroseconds(TimeDelta delay) {
  return std::max<int64_t>(0, delay.InMicroseconds());
}

}  // namespace

// All collection state lives on the sampling thread and is touched only by
// its tasks; the lock guards the thread's state, its runner and the count
// of add events.
class StackSamplingProfiler::SamplingThread {
 public:
  // The values are returned as ints by GetSamplingThreadStateForTesting, so they must keep these
  // numbers.
  enum State : int { kNotStarted = 0, kRunning = 1, kExiting = 2 };

  // One profiler's collection, owned by collections_ and touched only by sampling-thread tasks
  // once Add has posted it.
  struct CollectionContext {
    CollectionContext(PlatformThreadId thread_id, const SamplingParams& params,
                      WaitableEvent* finished,
                      std::unique_ptr<StackSampler> sampler)
        : collection_id(g_next_collection_id.fetch_add(1)),
          thread_id(thread_id), params(params), finished(finished),
          sampler(std::move(sampler)) {}

    // Key in collections_, and the id the profiler later passes to Remove.
    const int32_t collection_id;
    const PlatformThreadId thread_id;
    const SamplingParams params;
    WaitableEvent* const finished;
    std::unique_ptr<StackSampler> sampler;
    // Absolute time the next sample is due; first set to the time of the first sample.
    TimeTicks next_sample_time;
    // Null until the first sample is taken; FinishCollection uses that to tell a collection
    // removed before it sampled.
    TimeTicks profile_start_time;
    // Counts samples requested so far, including the one in progress.
    int32_t sample_count = 0;
    // Set once the last sample is requested or Remove has run; RecordSampleTask then stops
    // scheduling samples, so only the pending finish callback ends the collection.
    bool finishing = false;
  };

  // Allocated once and never deleted, so the Unretained(this) bindings in posted tasks cannot
  // outlive it.
  static SamplingThread* GetInstance() {
    static SamplingThread* const instance = new SamplingThread();
    return instance;
  }

  // Returns the id at once, read before the context is moved. The collection becomes active only
  // when AddCollectionTask runs on the thread.
  int32_t Add(std::unique_ptr<CollectionContext> collection) {
    const int32_t id = collection->collection_id;
    scoped_refptr<SingleThreadTaskRunner> runner = GetTaskRunner();
    runner->PostTask(Location::Current("Add"),
                     BindOnce(&SamplingThread::AddCollectionTask,
                              Unretained(this), std::move(collection)));
    return id;
  }

  // When the thread is not running, nothing is posted. Collections exist only while it runs,
  // because shutdown is scheduled only when collections_ is empty.
  void Remove(int32_t id) {
    scoped_refptr<SingleThreadTaskRunner> runner = RunnerIfRunning();
    if (!runner) return;
    runner->PostTask(
        Location::Current("Remove"),
        BindOnce(&SamplingThread::RemoveCollectionTask, Unretained(this), id));
  }

  // Dropped when the thread is not running, since there is then no collection to receive the item.
  void AddProfileMetadata(const MetadataRecorder::Item& item) {
    scoped_refptr<SingleThreadTaskRunner> runner = RunnerIfRunning();
    if (!runner) return;
    runner->PostTask(Location::Current("AddProfileMetadata"),
                     BindOnce(&SamplingThread::AddProfileMetadataTask,
                              Unretained(this), item));
  }

  void SetIdleShutdownDelay(TimeDelta delay) {
    AutoLock lock(lock_);
    idle_shutdown_delay_ = delay;
  }
  int state() {
    AutoLock lock(lock_);
    return state_;
  }
  int starts() {
    AutoLock lock(lock_);
    return starts_;
  }

 private:
  SamplingThread() = default;

  // Returns a runner only in kRunning, so tasks are never posted to a thread that is exiting.
  scoped_refptr<SingleThreadTaskRunner> RunnerIfRunning() {
    AutoLock lock(lock_);
    return state_ == kRunning ? task_runner_ : nullptr;
  }

  // Each call counts as an add event, which cancels a pending ShutdownTask. An exiting thread is
  // joined here, on the caller's thread, before a new one starts.
  scoped_refptr<SingleThreadTaskRunner> GetTaskRunner() {
    std::unique_ptr<Thread> old_thread;
    {
      AutoLock lock(lock_);
      ++add_events_;
      // Fast path: the thread is already running.
      if (state_ == kRunning) return task_runner_;
      // ShutdownTask has already set kExiting and cleared the runner. Only the caller that takes
      // thread_ here joins it; a concurrent caller finds thread_ empty and kNotStarted.
      if (state_ == kExiting) {
        old_thread = std::move(thread_);
        state_ = kNotStarted;
      }
    }
    if (old_thread) {
      // The old thread has stopped taking work; wait for it to end. The
      // lock is not held: its last tasks may still take it.
      ScopedAllowBaseSyncPrimitivesOutsideBlockingScope allow(
          Location::Current("ScopedAllowThreadRecallForStackSamplingProfiler"));
      old_thread->Stop();
      old_thread.reset();
    }
    // Checked again because another caller may have started a thread while the lock was released
    // for the join; that thread's runner is reused rather than replaced.
    AutoLock lock(lock_);
    if (state_ == kRunning) return task_runner_;
    // A fresh shared stack buffer for each thread start, since ShutdownTask frees the previous
    // one.
    stack_buffer_ =
        std::make_unique<StackBuffer>(StackBuffer::kSamplingThreadBufferSize);
    thread_ = std::make_unique<Thread>("StackSamplingProfiler");
    CHECK(thread_->Start());
    ++starts_;
    state_ = kRunning;
    task_runner_ = thread_->task_runner();
    return task_runner_;
  }

  // Runs on the sampling thread and makes the collection visible to RecordSampleTask,
  // RemoveCollectionTask and AddProfileMetadataTask.
  void AddCollectionTask(std::unique_ptr<CollectionContext> collection) {
    const int32_t id = collection->collection_id;
    const TimeDelta initial_delay = collection->params.initial_delay;
    // Initialized here, on the sampling thread, before the first sample is scheduled.
    collection->sampler->Initialize();
    collections_[id] = std::move(collection);
    PostOnSamplingThread(
        Location::Current("AddCollectionTask"),
        BindOnce(&SamplingThread::RecordSampleTask, Unretained(this), id),
        initial_delay);
    // A second add event, counted after the collection is registered, so that a ShutdownTask
    // posted before this point sees a changed count.
    AutoLock lock(lock_);
    ++add_events_;
  }

  // Takes one sample and schedules the next, or, for the last one, asks for the finish. With
  // samples_per_profile of 0 or 1, the first call already reaches the last-sample branch, so
  // exactly one sample is taken.
  void RecordSampleTask(int32_t id) {
    auto it = collections_.find(id);
    // The task may outlive its collection when Remove or the finish ran first; a finishing
    // collection takes no more samples.
    if (it == collections_.end() || it->second->finishing) return;
    CollectionContext* collection = it->second.get();
    const TimeTicks now = TimeTicks::Now();
    // The first sample anchors the schedule: later samples fall on start + k × interval.
    if (collection->sample_count == 0) {
      collection->profile_start_time = now;
      collection->next_sample_time = now;
    }
    ++collection->sample_count;
    // For example, with 5 samples the counts 1 to 4 take this branch and count 5 finishes.
    if (collection->sample_count < collection->params.samples_per_profile) {
      collection->sampler->RecordStackFrames(
          stack_buffer_.get(), collection->thread_id, BindOnce([] {}));
      // Computed from the time after the walk was requested, so a slow sample skips due times
      // instead of bunching samples together.
      collection->next_sample_time =
          NextSampleTime(collection->next_sample_time, TimeTicks::Now(),
                         collection->params.sampling_interval);
      PostOnSamplingThread(
          Location::Current("RecordSampleTask"),
          BindOnce(&SamplingThread::RecordSampleTask, Unretained(this), id),
          collection->next_sample_time - TimeTicks::Now());
      return;
    }
    // The last sample: its delivery finishes the collection.
    collection->finishing = true;
    // FinishCollectionById runs once this last sample has been delivered.
    collection->sampler->RecordStackFrames(
        stack_buffer_.get(), collection->thread_id,
        BindOnce(&SamplingThread::FinishCollectionById, Unretained(this), id));
  }

 public:
  // The first time at least half an interval after |now| that lies a whole
  // number of intervals after |next|.
  static TimeTicks NextSampleTime(TimeTicks next, TimeTicks now,
                                  TimeDelta interval) {
    // A zero or negative interval would divide by zero or step backwards, so the next sample is
    // taken at once.
    if (interval <= TimeDelta()) return now;
    // For example, with next = 100 ms, now = 170 ms and interval = 100 ms: ahead = 220 − 100 = 120
    // ms, ceil(1.2) = 2, so the result is 300 ms.
    const TimeDelta ahead = (now + interval / 2) - next;
    const double steps = std::ceil(ahead / interval);
    // Keeps the result at or after next when now lies more than half an interval before it.
    const double clamped = std::max(0.0, steps);
    return next + interval * clamped;
  }

 private:
  // Both the last sample's delivery and Stop after Remove call this. Only the first call finds the
  // id; later calls return.
  void FinishCollectionById(int32_t id) {
    auto it = collections_.find(id);
    if (it == collections_.end()) return;
    std::unique_ptr<CollectionContext> collection = std::move(it->second);
    collections_.erase(it);
    FinishCollection(std::move(collection));
  }

  // Marking the collection first keeps an already posted RecordSampleTask from taking more samples
  // while the sampler stops.
  void RemoveCollectionTask(int32_t id) {
    auto it = collections_.find(id);
    if (it == collections_.end()) return;
    it->second->finishing = true;
    it->second->sampler->Stop(
        BindOnce(&SamplingThread::FinishCollectionById, Unretained(this), id));
  }

  // Reports the profile and releases the collection, then wakes the waiting profiler.
  void FinishCollection(std::unique_ptr<CollectionContext> collection) {
    const TimeDelta interval = collection->params.sampling_interval;
    // Adds one interval for the last sample's period. For example, a start at T and a finish at T
    // + 8 ms with a 2 ms interval gives 10 ms; a collection that never sampled reports only the
    // interval.
    const TimeDelta duration =
        collection->profile_start_time.is_null()
            ? interval
            : (TimeTicks::Now() - collection->profile_start_time) + interval;
    collection->sampler->profile_builder()->OnProfileCompleted(duration,
                                                               interval);
    // Read before the reset destroys the context. The sampler and its builder are gone before
    // Signal wakes the destructor, which then frees the event.
    WaitableEvent* const finished = collection->finished;
    collection.reset();
    finished->Signal();
    // Checked after every finish, since this may have been the last collection.
    ScheduleShutdownIfIdle();
  }

  // An item without a thread id goes to every collection; otherwise only to collections of that
  // thread.
  void AddProfileMetadataTask(const MetadataRecorder::Item& item) {
    for (auto& [id, collection] : collections_) {
      if (item.thread_id.has_value() &&
          *item.thread_id != collection->thread_id) {
        continue;
      }
      collection->sampler->profile_builder()->AddProfileMetadata(item);
    }
  }

  // Shutdown is scheduled only when no collection is left.
  void ScheduleShutdownIfIdle() {
    if (!collections_.empty()) return;
    TRACE_EVENT(
        kCategory,
        "StackSamplingProfiler::SamplingThread::ScheduleShutdownIfIdle");
    // The add-event count now is compared by ShutdownTask once the delay has passed.
    int32_t count;
    TimeDelta delay;
    {
      AutoLock lock(lock_);
      count = add_events_;
      delay = idle_shutdown_delay_;
    }
    PostOnSamplingThread(
        Location::Current("ScheduleShutdownIfIdle"),
        BindOnce(&SamplingThread::ShutdownTask, Unretained(this), count),
        delay);
  }

  // Runs under the lock, so GetTaskRunner either sees kRunning and posts before shutdown, or sees
  // kExiting and joins this thread.
  void ShutdownTask(int32_t add_events) {
    AutoLock lock(lock_);
    // An Add since this task was posted keeps the thread.
    if (add_events != add_events_) return;
    TRACE_EVENT(kCategory,
                "StackSamplingProfiler::SamplingThread::ShutdownTask");
    // The thread finishes its queued work and stops, but it is joined by the next GetTaskRunner.
    thread_->StopSoon();
    state_ = kExiting;
    task_runner_ = nullptr;
    stack_buffer_.reset();
  }

  // Tasks of this thread go to its own runner, which only this thread's
  // tasks and the state lock's holders touch.
  void PostOnSamplingThread(const Location& from_here, OnceClosure task,
                            TimeDelta delay) {
    scoped_refptr<SingleThreadTaskRunner> runner;
    {
      AutoLock lock(lock_);
      runner = task_runner_;
    }
    // With no runner, as after ShutdownTask, the task is dropped.
    if (runner)
      runner->PostDelayedTask(from_here, std::move(task),
                              DelayMicroseconds(delay));
  }

  // Only on the sampling thread.
  std::map<int32_t, std::unique_ptr<CollectionContext>> collections_;
  // Shared by every collection's samples; it exists only while the thread runs.
  std::unique_ptr<StackBuffer> stack_buffer_;

  Lock lock_;
  // Guarded by lock_, as are the fields below it.
  State state_ = kNotStarted;
  std::unique_ptr<Thread> thread_;
  scoped_refptr<SingleThreadTaskRunner> task_runner_;
  // Incremented by every GetTaskRunner and AddCollectionTask; only compared for equality.
  int32_t add_events_ = 0;
  int starts_ = 0;
  // Changed only through SetIdleShutdownDelay.
  TimeDelta idle_shutdown_delay_ = Seconds(60);
};

// The event starts signalled, so destroying a profiler that never started returns at once.
StackSamplingProfiler::StackSamplingProfiler(
    PlatformThreadId thread_id, const SamplingParams& params,
    std::unique_ptr<StackSampler> sampler)
    : thread_id_(thread_id), params_(params), sampler_(std::move(sampler)),
      profiling_inactive_(std::make_unique<WaitableEvent>(
          WaitableEvent::ResetPolicy::kManual,
          WaitableEvent::InitialState::kSignaled)) {}

StackSamplingProfiler::~StackSamplingProfiler() {
  TRACE_EVENT(kCategory, "StackSamplingProfiler::~StackSamplingProfiler");
  {
    TRACE_EVENT(kCategory, "StackSamplingProfiler::Stop",
                [id = profiler_id_](perfetto::EventArgs& args) {
                  args.Annotate("profiler_id", int64_t{id});
                });
    // An id of −1 means Start never posted a collection, so there is nothing to remove.
    if (profiler_id_ != -1) SamplingThread::GetInstance()->Remove(profiler_id_);
    profiler_id_ = -1;
  }
  {
    ScopedAllowBaseSyncPrimitivesOutsideBlockingScope allow(
        Location::Current("~StackSamplingProfiler"));
    // Blocks until FinishCollection has destroyed the collection and signalled.
    profiling_inactive_->Wait(Location::Current("~StackSamplingProfiler"));
  }
}

void StackSamplingProfiler::Start() {
  TRACE_EVENT(kCategory, "StackSamplingProfiler::Start");
  // Start moves sampler_ away, so a second call returns here and does nothing.
  if (!sampler_) return;
  // Waits for a previous collection of this profiler to end before the event is reused.
  if (!profiling_inactive_->IsSignaled())
    profiling_inactive_->Wait(Location::Current("Start"));
  // Reset before Add, so the destructor's Wait cannot pass before FinishCollection signals.
  profiling_inactive_->Reset();
  auto collection = std::make_unique<SamplingThread::CollectionContext>(
      thread_id_, params_, profiling_inactive_.get(), std::move(sampler_));
  // Starts or reuses the sampling thread; sampling begins once the posted task runs and the
  // initial delay has passed.
  profiler_id_ = SamplingThread::GetInstance()->Add(std::move(collection));
  TRACE_EVENT_INSTANT(kCategory, "StackSamplingProfiler::Started",
                      [id = profiler_id_](perfetto::EventArgs& args) {
                        args.Annotate("profiler_id", int64_t{id});
                      });
}

// The name is stored only as its hash, with no key, so the item has one value for the thread.
void StackSamplingProfiler::AddProfileMetadataForThread(
    std::string_view name, int64_t value, PlatformThreadId thread_id) {
  SamplingThread::GetInstance()->AddProfileMetadata(MetadataRecorder::Item(
      HashHistogramName(name), std::nullopt, thread_id, value));
}

void StackSamplingProfiler::SetIdleShutdownDelayForTesting(TimeDelta delay) {
  SamplingThread::GetInstance()->SetIdleShutdownDelay(delay);
}

int StackSamplingProfiler::GetSamplingThreadStateForTesting() {
  return SamplingThread::GetInstance()->state();
}

int StackSamplingProfiler::GetSamplingThreadStartsForTesting() {
  return SamplingThread::GetInstance()->starts();
}

TimeTicks StackSamplingProfiler::NextSampleTimeForTesting(TimeTicks next,
                                                          TimeTicks now,
                                                          TimeDelta interval) {
  return StackSamplingProfiler::SamplingThread::NextSampleTime(next, now,
                                                               interval);
}

}  // namespace base
