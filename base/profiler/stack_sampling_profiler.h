// Samples the stack of one thread at a fixed interval for a fixed number of
// samples and hands every sample, and the end of the profile, to the
// sampler's profile builder. Every profiler of the process shares one
// sampling thread, started on first use and stopped after a minute without
// work.
#ifndef BASE_PROFILER_STACK_SAMPLING_PROFILER_H_
#define BASE_PROFILER_STACK_SAMPLING_PROFILER_H_

#include <cstdint>
#include <memory>
#include <string_view>

#include "base/profiler/metadata_recorder.h"
#include "base/profiler/stack_sampler.h"
#include "base/synchronization/waitable_event.h"
#include "base/threading/platform_thread.h"
#include "base/time/time.h"

namespace base {

class StackSamplingProfiler {
 public:
  struct SamplingParams {
    TimeDelta initial_delay;
    int32_t samples_per_profile = 300;
    TimeDelta sampling_interval = Milliseconds(100);
  };

  // Samples |thread_id| with |sampler|, whose profile builder receives the
  // profile.
  StackSamplingProfiler(PlatformThreadId thread_id,
                        const SamplingParams& params,
                        std::unique_ptr<StackSampler> sampler);
  StackSamplingProfiler(const StackSamplingProfiler&) = delete;
  StackSamplingProfiler& operator=(const StackSamplingProfiler&) = delete;
  // Stops the collection and waits until it has finished.
  ~StackSamplingProfiler();

  // Starts the collection. Later calls do nothing.
  void Start();

  // Adds |name| = |value| to the profiles of |thread_id| being collected.
  static void AddProfileMetadataForThread(std::string_view name, int64_t value,
                                          PlatformThreadId thread_id);

  // Joins the sampling thread when it has shut down for idleness, and sets
  // the idle delay after which it shuts down (default 60 s).
  static void SetIdleShutdownDelayForTesting(TimeDelta delay);
  // Whether the sampling thread runs, is exiting or never started (1, 2, 0).
  static int GetSamplingThreadStateForTesting();
  // The number of times the sampling thread was started.
  static int GetSamplingThreadStartsForTesting();
  // When the sample after one due at |next| is taken, if the one at |next|
  // ran at |now|.
  static TimeTicks NextSampleTimeForTesting(TimeTicks next, TimeTicks now,
                                            TimeDelta interval);

  class SamplingThread;

 private:
  const PlatformThreadId thread_id_;
  const SamplingParams params_;
  std::unique_ptr<StackSampler> sampler_;
  // Signalled whenever no collection of this profiler is active.
  std::unique_ptr<WaitableEvent> profiling_inactive_;
  int32_t profiler_id_ = -1;
};

}  // namespace base

#endif  // BASE_PROFILER_STACK_SAMPLING_PROFILER_H_
