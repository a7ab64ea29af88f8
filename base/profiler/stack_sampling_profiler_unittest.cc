/*
 * Tests the profiler end to end against a live SampledThread. Each Receiver owns the module cache,
 * the lock and the record that its RecordingProfileBuilder fills, and records the threads on which
 * unwinds ran. The tests check sample counts, early stop by destruction, repeated Start, metadata
 * routing, the aligned next-sample times, and idle shutdown and restart of the shared sampling
 * thread.
 */
#include <unistd.h>

#include <memory>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "base/functional/bind.h"
#include "base/metrics/metrics_hashes.h"
#include "base/profiler/module_cache.h"
#include "base/profiler/stack_sampling_profiler.h"
#include "base/profiler/test/sampled_thread.h"
#include "base/task/thread_pool/test/test_thread_pool.h"

namespace base {
namespace {

using Params = StackSamplingProfiler::SamplingParams;

// Parameters with no initial delay, so sampling starts as soon as the collection is added.
Params MakeParams(int32_t samples, TimeDelta interval) {
  Params params;
  params.initial_delay = TimeDelta();
  params.samples_per_profile = samples;
  params.sampling_interval = interval;
  return params;
}

// Notes the threads its walks ran on.
class ThreadNotingUnwinder : public FramePointerUnwinder {
 public:
  // The set is shared with the Receiver and written under its lock, because unwinds may run on
  // more than one thread.
  ThreadNotingUnwinder(Lock* lock, std::set<PlatformThreadId>* threads)
      : lock_(lock), threads_(threads) {}
  UnwindResult TryUnwind(UnwinderCaptureState* state, RegisterContext* context,
                         uintptr_t stack_top,
                         std::vector<SampleFrame>* stack) override {
    {
      AutoLock hold(*lock_);
      threads_->insert(PlatformThread::CurrentId());
    }
    // Only records the thread; the frames come from the frame-pointer walk.
    return FramePointerUnwinder::TryUnwind(state, context, stack_top, stack);
  }

 private:
  Lock* const lock_;
  std::set<PlatformThreadId>* const threads_;
};

// One profile's receiver and what it received.
struct Receiver {
  ModuleCache cache;
  Lock lock;
  // Filled by the builder under lock; read by the tests only while holding it.
  RecordingProfileBuilder::Record record;
  // Threads where TryUnwind ran, compared with the record's delivery threads.
  std::set<PlatformThreadId> walk_threads;
  // Signalled by the builder when the profile completes.
  WaitableEvent completed;

  std::unique_ptr<StackSampler>
  MakeSampler(std::unique_ptr<SuspendThreadStackCopier> copier) {
    // Each sampler gets a single ThreadNotingUnwinder. The lambda receives the receiver's lock and
    // set by pointer, so the Receiver must outlive the sampler.
    return std::make_unique<StackSampler>(
        std::move(copier),
        BindOnce(
            [](Lock* lock, std::set<PlatformThreadId>* threads) {
              std::vector<std::unique_ptr<StackUnwinder>> unwinders;
              unwinders.push_back(
                  std::make_unique<ThreadNotingUnwinder>(lock, threads));
              return unwinders;
            },
            &lock, &walk_threads),
        &cache,
        std::make_unique<RecordingProfileBuilder>(&cache, &lock, &record,
                                                  &completed));
  }
  size_t samples() {
    AutoLock hold(lock);
    return record.samples.size();
  }
};

// Waits up to a few seconds for |condition|.
template <typename Condition>
bool WaitFor(Condition condition) {
  // Polls every 1 ms for about 5 s, then checks once more, so a condition that becomes true at the
  // deadline is still seen.
  for (int i = 0; i < 5000; ++i) {
    if (condition()) return true;
    usleep(1000);
  }
  return condition();
}

TEST(StackSamplingProfilerTest, FixedCountProfileIsDeliveredWithFrames) {
  SampledThread thread;
  Receiver receiver;
  {
    StackSamplingProfiler profiler(thread.thread_id(),
                                   MakeParams(5, Milliseconds(2)),
                                   receiver.MakeSampler(thread.CreateCopier()));
    profiler.Start();
    ASSERT_TRUE(receiver.completed.TimedWait(Seconds(20)));
  }
  AutoLock lock(receiver.lock);
  EXPECT_EQ(receiver.record.completions, 1);
  ASSERT_EQ(receiver.record.samples.size(), 5u);
  EXPECT_EQ(receiver.record.interval, Milliseconds(2));
  // Each sample is at least one interval after the previous one, so 5 samples at 2 ms span at
  // least 8 ms; the added last interval makes at least 10 ms.
  EXPECT_GE(receiver.record.duration, Milliseconds(2) * 5);
  bool named = false;
  for (const auto& frames : receiver.record.samples) {
    EXPECT_FALSE(frames.empty());
    // At least one sample must show the sampled thread's chain function.
    named |= SymbolizeFrames(frames).find(
                 SampledThread::kChainFunctionNames[1]) != std::string::npos;
  }
  EXPECT_TRUE(named);
}

TEST(StackSamplingProfilerTest, WalksMoveToTheThreadPoolOnceItRuns) {
  TestThreadPool pool;
  pool.Start();
  SampledThread thread;
  Receiver receiver;
  {
    StackSamplingProfiler profiler(thread.thread_id(),
                                   MakeParams(40, Milliseconds(5)),
                                   receiver.MakeSampler(thread.CreateCopier()));
    profiler.Start();
    ASSERT_TRUE(receiver.completed.TimedWait(Seconds(30)));
  }
  AutoLock lock(receiver.lock);
  EXPECT_EQ(receiver.record.completions, 1);
  ASSERT_EQ(receiver.record.samples.size(), 40u);
  // Once the pool ran, walks left the sampling thread (which delivers); the
  // frames still name the chain.
  size_t pool_walk_threads = 0;
  for (PlatformThreadId id : receiver.walk_threads)
    pool_walk_threads += receiver.record.delivery_threads.count(id) == 0;
  EXPECT_GE(pool_walk_threads, 1u);
  size_t named = 0;
  for (const auto& frames : receiver.record.samples) {
    named += SymbolizeFrames(frames).find(
                 SampledThread::kChainFunctionNames[0]) != std::string::npos;
  }
  EXPECT_GE(named, 1u);
}

TEST(StackSamplingProfilerTest, DestroyingTheProfilerStopsItEarly) {
  SampledThread thread;
  Receiver receiver;
  {
    StackSamplingProfiler profiler(thread.thread_id(),
                                   MakeParams(100000, Milliseconds(1)),
                                   receiver.MakeSampler(thread.CreateCopier()));
    profiler.Start();
    ASSERT_TRUE(WaitFor([&] { return receiver.samples() >= 3; }));
  }
  // The destructor waited for the end of the profile.
  EXPECT_TRUE(receiver.completed.IsSignaled());
  AutoLock lock(receiver.lock);
  EXPECT_EQ(receiver.record.completions, 1);
  EXPECT_LT(receiver.record.samples.size(), 100000u);
}

TEST(StackSamplingProfilerTest, ZeroOrOneSampleTakesExactlyOne) {
  SampledThread thread;
  // Both counts take the last-sample branch at the first RecordSampleTask, so each profile has one
  // sample.
  for (int32_t count : {0, 1}) {
    SCOPED_TRACE(count);
    Receiver receiver;
    {
      StackSamplingProfiler profiler(
          thread.thread_id(), MakeParams(count, Milliseconds(1)),
          receiver.MakeSampler(thread.CreateCopier()));
      profiler.Start();
      // A second start does nothing.
      profiler.Start();
      ASSERT_TRUE(receiver.completed.TimedWait(Seconds(20)));
    }
    EXPECT_EQ(receiver.samples(), 1u);
  }
}

// Completion is signalled before the destructor runs, so the destructor must not wait.
TEST(StackSamplingProfilerTest, DestroyingAfterTheProfileEndedReturns) {
  SampledThread thread;
  Receiver receiver;
  auto profiler = std::make_unique<StackSamplingProfiler>(
      thread.thread_id(), MakeParams(2, Milliseconds(1)),
      receiver.MakeSampler(thread.CreateCopier()));
  profiler->Start();
  ASSERT_TRUE(receiver.completed.TimedWait(Seconds(20)));
  profiler.reset();
  EXPECT_EQ(receiver.samples(), 2u);
}

TEST(StackSamplingProfilerTest, MetadataForAThreadReachesOnlyItsProfiles) {
  SampledThread first;
  SampledThread second;
  Receiver first_receiver;
  Receiver second_receiver;
  {
    StackSamplingProfiler first_profiler(
        first.thread_id(), MakeParams(100000, Milliseconds(5)),
        first_receiver.MakeSampler(first.CreateCopier()));
    StackSamplingProfiler second_profiler(
        second.thread_id(), MakeParams(100000, Milliseconds(5)),
        second_receiver.MakeSampler(second.CreateCopier()));
    first_profiler.Start();
    second_profiler.Start();
    // Both collections must be active so the item can reach only the matching one.
    ASSERT_TRUE(WaitFor([&] {
      return first_receiver.samples() > 0 && second_receiver.samples() > 0;
    }));
    StackSamplingProfiler::AddProfileMetadataForThread("Kind", 42,
                                                       first.thread_id());
    ASSERT_TRUE(WaitFor([&] {
      AutoLock lock(first_receiver.lock);
      return !first_receiver.record.metadata.empty();
    }));
  }
  {
    AutoLock lock(first_receiver.lock);
    ASSERT_EQ(first_receiver.record.metadata.size(), 1u);
    const MetadataRecorder::Item& item = first_receiver.record.metadata[0];
    EXPECT_EQ(item.name_hash, HashHistogramName("Kind"));
    // AddProfileMetadataForThread always passes no key.
    EXPECT_FALSE(item.key.has_value());
    EXPECT_EQ(item.thread_id, first.thread_id());
    EXPECT_EQ(item.value, 42);
  }
  AutoLock lock(second_receiver.lock);
  // The second receiver never got the item, although its profile was running when the item was
  // added.
  EXPECT_TRUE(second_receiver.record.metadata.empty());
}

TEST(StackSamplingProfilerTest, LateSampleMovesToTheNextAlignedTime) {
  const TimeTicks t = TimeTicks::Now();
  const TimeDelta interval = Milliseconds(100);
  struct Case {
    TimeDelta next;
    TimeDelta now;
    TimeDelta expected;
  } cases[] = {
      {TimeDelta(), TimeDelta(), Milliseconds(100)},
      {Milliseconds(100), Milliseconds(100), Milliseconds(200)},
      // Late at 170 ms: 220 ms rounds up to the next step after 100 ms.
      {Milliseconds(100), Milliseconds(170), Milliseconds(300)},
      {Milliseconds(100), Milliseconds(149), Milliseconds(200)},
      {Milliseconds(100), Milliseconds(151), Milliseconds(300)},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(StackSamplingProfiler::NextSampleTimeForTesting(
                  t + c.next, t + c.now, interval),
              t + c.expected)
        << c.now.InMilliseconds();
  }
}

TEST(StackSamplingProfilerTest, IdleSamplingThreadShutsDownAndRestarts) {
  SampledThread thread;
  // A short idle delay so the shutdown can be seen within WaitFor's roughly 5 s.
  StackSamplingProfiler::SetIdleShutdownDelayForTesting(Milliseconds(300));
  auto run_profile = [&] {
    Receiver receiver;
    StackSamplingProfiler profiler(thread.thread_id(),
                                   MakeParams(1, Milliseconds(1)),
                                   receiver.MakeSampler(thread.CreateCopier()));
    profiler.Start();
    EXPECT_TRUE(receiver.completed.TimedWait(Seconds(20)));
  };
  run_profile();
  const int starts = StackSamplingProfiler::GetSamplingThreadStartsForTesting();
  // Work within the idle delay keeps the thread.
  run_profile();
  EXPECT_EQ(StackSamplingProfiler::GetSamplingThreadStartsForTesting(), starts);
  // State 2 is kExiting, set by ShutdownTask once the 300 ms pass with no new add.
  EXPECT_TRUE(WaitFor([] {
    return StackSamplingProfiler::GetSamplingThreadStateForTesting() == 2;
  }));
  // After the idle shutdown a new thread takes over.
  run_profile();
  // The next Add joins the exiting thread and starts a new one.
  EXPECT_EQ(StackSamplingProfiler::GetSamplingThreadStartsForTesting(),
            starts + 1);
  EXPECT_EQ(StackSamplingProfiler::GetSamplingThreadStateForTesting(), 1);
  // Restores the default, since the sampling thread is shared with the other tests.
  StackSamplingProfiler::SetIdleShutdownDelayForTesting(Seconds(60));
}

}  // namespace
}  // namespace base
