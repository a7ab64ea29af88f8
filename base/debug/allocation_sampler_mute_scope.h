// Keeps allocation sampling quiet on the current thread while code that
// must not be sampled (thread-local storage set-up) allocates.
#ifndef BASE_DEBUG_ALLOCATION_SAMPLER_MUTE_SCOPE_H_
#define BASE_DEBUG_ALLOCATION_SAMPLER_MUTE_SCOPE_H_

#include <cstdint>

namespace base::debug {

class AllocationSamplerMuteScope {
 public:
  AllocationSamplerMuteScope();
  AllocationSamplerMuteScope(const AllocationSamplerMuteScope&) = delete;
  AllocationSamplerMuteScope& operator=(const AllocationSamplerMuteScope&) =
      delete;
  ~AllocationSamplerMuteScope();

  // The thread's sampling byte counter.
  static int64_t GetSamplingCounterForTesting();

 private:
  bool was_muted_;
};

}  // namespace base::debug

#endif  // BASE_DEBUG_ALLOCATION_SAMPLER_MUTE_SCOPE_H_
