// One frame of a sampled stack.
#ifndef BASE_PROFILER_SAMPLE_FRAME_H_
#define BASE_PROFILER_SAMPLE_FRAME_H_

#include <cstdint>
#include <string>

#include "base/profiler/module_cache.h"

namespace base {

struct SampleFrame {
  SampleFrame(uintptr_t instruction_pointer, const ModuleCache::Module* module)
      : instruction_pointer(instruction_pointer), module(module) {}

  uint64_t instruction_pointer = 0;
  // Owned by the module cache; null when no module holds the address.
  const ModuleCache::Module* module = nullptr;
  std::string function_name;
};

}  // namespace base

#endif  // BASE_PROFILER_SAMPLE_FRAME_H_
