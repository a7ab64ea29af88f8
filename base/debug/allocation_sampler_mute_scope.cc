#include "base/debug/allocation_sampler_mute_scope.h"

namespace base::debug {

namespace {

// Lowering the counter by this much keeps it from reaching its next sample.
constexpr int64_t kMuteOffset = 0x20000000;  // 512 MiB

thread_local bool t_muted = false;
thread_local int64_t t_sampling_counter = 0;
thread_local int64_t t_saved_counter = 0;

}  // namespace

AllocationSamplerMuteScope::AllocationSamplerMuteScope()
    : was_muted_(t_muted) {
  t_muted = true;
  if (was_muted_) return;
  t_saved_counter = t_sampling_counter;
  t_sampling_counter -= kMuteOffset;
}

AllocationSamplerMuteScope::~AllocationSamplerMuteScope() {
  t_muted = was_muted_;
  if (!was_muted_) t_sampling_counter = t_saved_counter;
}

// static
int64_t AllocationSamplerMuteScope::GetSamplingCounterForTesting() {
  return t_sampling_counter;
}

}  // namespace base::debug
