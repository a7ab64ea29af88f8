// Takes one sample of one thread at a time for the sampling profiler: stops
// the thread, copies its stack, resumes it, then unwinds the copy into
// frames for the profile builder. Once the thread pool has shown that it
// runs, unwinding happens on a pool sequence; before that, on the sampling
// thread.
#ifndef BASE_PROFILER_STACK_SAMPLER_H_
#define BASE_PROFILER_STACK_SAMPLER_H_

#include <memory>
#include <utility>
#include <vector>

#include "base/functional/callback.h"
#include "base/memory/ref_counted.h"
#include "base/memory/scoped_refptr.h"
#include "base/memory/weak_ptr.h"
#include "base/profiler/profile_builder.h"
#include "base/profiler/sample_frame.h"
#include "base/profiler/stack_buffer.h"
#include "base/profiler/stack_unwinder.h"
#include "base/profiler/suspend_thread_stack_copier.h"
#include "base/threading/platform_thread.h"

namespace base {

class ModuleCache;
class SequencedTaskRunner;

// What the sampler and its unwinding tasks share: the profile builder, the
// unwinders (the one tried first at the front) and the module cache. The
// last reference destroys the unwinders, then the builder.
class UnwindSharedState : public RefCountedThreadSafe<UnwindSharedState> {
 public:
  UnwindSharedState(std::unique_ptr<ProfileBuilder> profile_builder,
                    ModuleCache* module_cache);
  UnwindSharedState(const UnwindSharedState&) = delete;
  UnwindSharedState& operator=(const UnwindSharedState&) = delete;

  ProfileBuilder* profile_builder() const { return profile_builder_.get(); }
  ModuleCache* module_cache() const { return module_cache_; }
  std::vector<std::unique_ptr<StackUnwinder>>& unwinders() {
    return unwinders_;
  }

 private:
  friend class RefCountedThreadSafe<UnwindSharedState>;
  template <typename T>
  friend struct DefaultRefCountedThreadSafeTraits;
  ~UnwindSharedState();

  std::unique_ptr<ProfileBuilder> profile_builder_;
  std::vector<std::unique_ptr<StackUnwinder>> unwinders_;
  ModuleCache* const module_cache_;
};

// Told just before each stack walk (tests).
class StackSamplerTestDelegate {
 public:
  virtual ~StackSamplerTestDelegate() = default;
  virtual void OnPreStackWalk() = 0;
};

using UnwinderCapture =
    std::pair<StackUnwinder*, std::unique_ptr<UnwinderCaptureState>>;

class StackSampler {
 public:
  using UnwindersFactory =
      OnceCallback<std::vector<std::unique_ptr<StackUnwinder>>()>;

  StackSampler(std::unique_ptr<SuspendThreadStackCopier> stack_copier,
               UnwindersFactory core_unwinders_factory,
               ModuleCache* module_cache,
               std::unique_ptr<ProfileBuilder> profile_builder,
               RepeatingClosure record_sample_callback = RepeatingClosure(),
               StackSamplerTestDelegate* test_delegate = nullptr);
  StackSampler(const StackSampler&) = delete;
  StackSampler& operator=(const StackSampler&) = delete;
  ~StackSampler();

  // Once, on the sampling thread, before the first sample.
  void Initialize();

  // Takes one sample; |done| runs once the sample has reached the profile
  // builder (or has been dropped with the sampler).
  void RecordStackFrames(StackBuffer* stack_buffer, PlatformThreadId thread_id,
                         OnceClosure done);

  // Runs |done| once every unwinding task posted so far has finished.
  void Stop(OnceClosure done);

  ProfileBuilder* profile_builder() const {
    return shared_state_->profile_builder();
  }

  // Unwinds from |thread_context| with the first unwinder that accepts each
  // frame in turn.
  static std::vector<SampleFrame>
  WalkStack(ModuleCache* module_cache, RegisterContext* thread_context,
            uintptr_t stack_top, std::vector<UnwinderCapture> unwinders);

  bool thread_pool_ready_for_testing() const { return thread_pool_ready_; }

 private:
  void OnThreadPoolReady() { thread_pool_ready_ = true; }
  void OnWalkDone(TimeTicks timestamp, OnceClosure done,
                  std::vector<SampleFrame> frames);

  std::unique_ptr<SuspendThreadStackCopier> stack_copier_;
  UnwindersFactory core_unwinders_factory_;
  const RepeatingClosure record_sample_callback_;
  StackSamplerTestDelegate* const test_delegate_;
  scoped_refptr<SequencedTaskRunner> unwinding_runner_;
  scoped_refptr<UnwindSharedState> shared_state_;
  bool was_initialized_ = false;
  bool thread_pool_ready_ = false;
  WeakPtrFactory<StackSampler> weak_factory_{this};
};

}  // namespace base

#endif  // BASE_PROFILER_STACK_SAMPLER_H_
