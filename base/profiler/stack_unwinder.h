// Turns a copied stack into frames, one kind of code at a time. Supplied by
// whoever creates a profiler; the sampler tries its unwinders in order.
#ifndef BASE_PROFILER_STACK_UNWINDER_H_
#define BASE_PROFILER_STACK_UNWINDER_H_

#include <cstdint>
#include <memory>
#include <vector>

#include "base/profiler/sample_frame.h"
#include "win32/kernel32/thread_suspension.h"

namespace base {

class ModuleCache;

using RegisterContext = win32::CONTEXT;

enum class UnwindResult {
  kCompleted = 0,
  // The frame is not this unwinder's; another one may go on.
  kUnrecognizedFrame = 1,
  kAborted = 2,
};

// What an unwinder keeps from the moment of the copy until its walk.
class UnwinderCaptureState {
 public:
  virtual ~UnwinderCaptureState() = default;
};

class StackUnwinder {
 public:
  StackUnwinder() = default;
  StackUnwinder(const StackUnwinder&) = delete;
  StackUnwinder& operator=(const StackUnwinder&) = delete;
  virtual ~StackUnwinder() = default;

  // Stores the module cache and loads what the unwinder needs.
  void Initialize(ModuleCache* module_cache) {
    module_cache_ = module_cache;
    LoadModules();
  }

  // May be null.
  virtual std::unique_ptr<UnwinderCaptureState> CreateCaptureState() {
    return nullptr;
  }
  // Called while the sampled thread is stopped: no locks, no allocation.
  virtual void OnStackCaptured(UnwinderCaptureState* /*capture_state*/) {}
  // Called after the thread has resumed.
  virtual void RefreshModules(UnwinderCaptureState* /*capture_state*/) {}
  virtual bool CanUnwindFrom(const SampleFrame& current_frame) const = 0;
  // Adds the frames it recognises to |stack|.
  virtual UnwindResult TryUnwind(UnwinderCaptureState* capture_state,
                                 RegisterContext* thread_context,
                                 uintptr_t stack_top,
                                 std::vector<SampleFrame>* stack) = 0;

 protected:
  virtual void LoadModules() {}
  ModuleCache* module_cache() const { return module_cache_; }

 private:
  ModuleCache* module_cache_ = nullptr;
};

}  // namespace base

#endif  // BASE_PROFILER_STACK_UNWINDER_H_
