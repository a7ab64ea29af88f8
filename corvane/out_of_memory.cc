#include "corvane/out_of_memory.h"

#include <algorithm>
#include <mutex>
#include <utility>
#include <vector>

#include "win32/kernel32/handles.h"

namespace corvane {

namespace {

using OutOfMemoryHook = void (*)(size_t);
OutOfMemoryHook g_oom_hook = nullptr;

struct StackRegistry {
  std::mutex lock;
  // Sorted by thread id.
  std::vector<std::pair<win32::DWORD, const void*>> stacks;
};

StackRegistry& Registry() {
  static StackRegistry* registry = new StackRegistry;
  return *registry;
}

}  // namespace

bool ReleaseReservedAddressSpace() { return false; }

void CallOutOfMemoryHook(size_t failed_size) {
  if (g_oom_hook) g_oom_hook(failed_size);
}

void TerminateRegisteredProcess() {}

void ThreadStackRegistry::AddCurrentThread() {
  StackRegistry& registry = Registry();
  const win32::DWORD self = win32::GetCurrentThreadId();
  const void* frame = __builtin_frame_address(0);
  std::lock_guard<std::mutex> guard(registry.lock);
  auto it = std::lower_bound(
      registry.stacks.begin(), registry.stacks.end(), self,
      [](const auto& entry, win32::DWORD id) { return entry.first < id; });
  if (it != registry.stacks.end() && it->first == self) {
    it->second = frame;
  } else {
    registry.stacks.insert(it, {self, frame});
  }
}

void ThreadStackRegistry::RemoveCurrentThread() {
  StackRegistry& registry = Registry();
  const win32::DWORD self = win32::GetCurrentThreadId();
  std::lock_guard<std::mutex> guard(registry.lock);
  std::erase_if(registry.stacks,
                [self](const auto& entry) { return entry.first == self; });
}

size_t ThreadStackRegistry::CountForTesting() {
  StackRegistry& registry = Registry();
  std::lock_guard<std::mutex> guard(registry.lock);
  return registry.stacks.size();
}

}  // namespace corvane
