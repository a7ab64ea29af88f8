// Test support for the stack sampler: a thread that sits in a known chain
// of calls until told to leave, a frame-pointer unwinder, and a profile
// builder that records what it receives.
#ifndef BASE_PROFILER_TEST_SAMPLED_THREAD_H_
#define BASE_PROFILER_TEST_SAMPLED_THREAD_H_

#include <atomic>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "base/profiler/module_cache.h"
#include "base/profiler/profile_builder.h"
#include "base/profiler/stack_unwinder.h"
#include "base/profiler/suspend_thread_stack_copier.h"
#include "base/synchronization/lock.h"
#include "base/synchronization/waitable_event.h"
#include "base/threading/platform_thread.h"
#include "win32/types.h"

namespace base {

// Runs SampledChainLevel1 → SampledChainLevel2 → SampledChainLevel3, which
// spins until the object is destroyed.
class SampledThread {
 public:
  SampledThread();
  SampledThread(const SampledThread&) = delete;
  SampledThread& operator=(const SampledThread&) = delete;
  ~SampledThread();

  win32::DWORD thread_id() const { return thread_id_; }
  // A new copier for this thread (with a handle of its own).
  std::unique_ptr<SuspendThreadStackCopier> CreateCopier() const;

  static const char* const kChainFunctionNames[3];

 private:
  static win32::DWORD ThreadMain(void* parameter);

  std::atomic<bool> stop_{false};
  std::atomic<bool> in_chain_{false};
  win32::HANDLE thread_ = nullptr;
  win32::DWORD thread_id_ = 0;
};

// Follows the saved frame pointers through the copied stack.
class FramePointerUnwinder : public StackUnwinder {
 public:
  bool CanUnwindFrom(const SampleFrame& frame) const override;
  UnwindResult TryUnwind(UnwinderCaptureState* capture_state,
                         RegisterContext* thread_context, uintptr_t stack_top,
                         std::vector<SampleFrame>* stack) override;
};

// Records samples, metadata and the end of the profile.
class RecordingProfileBuilder : public ProfileBuilder {
 public:
  struct Record {
    std::vector<std::vector<SampleFrame>> samples;
    std::vector<MetadataRecorder::Item> metadata;
    // The threads that delivered samples.
    std::set<PlatformThreadId> delivery_threads;
    int completions = 0;
    TimeDelta duration;
    TimeDelta interval;
  };

  // |record| and |completed| outlive the builder.
  RecordingProfileBuilder(ModuleCache* module_cache, Lock* lock, Record* record,
                          WaitableEvent* completed);

  ModuleCache* GetModuleCache() override { return module_cache_; }
  void AddProfileMetadata(const MetadataRecorder::Item& item) override;
  void OnSampleCompleted(std::vector<SampleFrame> frames,
                         TimeTicks sample_timestamp) override;
  void OnProfileCompleted(TimeDelta profile_duration,
                          TimeDelta sampling_period) override;

 private:
  ModuleCache* const module_cache_;
  Lock* const lock_;
  Record* const record_;
  WaitableEvent* const completed_;
};

// The symbolized text of |frames|, one line per frame.
std::string SymbolizeFrames(const std::vector<SampleFrame>& frames);

}  // namespace base

#endif  // BASE_PROFILER_TEST_SAMPLED_THREAD_H_
