#include "base/memory/shared_memory_tracker.h"

#include "base/check.h"
#include "base/memory/shared_memory_mapping.h"

namespace base {

SharedMemoryTracker* SharedMemoryTracker::GetInstance() {
  static SharedMemoryTracker* const instance = new SharedMemoryTracker;
  return instance;
}

SharedMemoryTracker::SharedMemoryTracker() = default;
SharedMemoryTracker::~SharedMemoryTracker() = default;

void SharedMemoryTracker::AddMapping(const SharedMemoryMapping& mapping) {
  AutoLock hold(lock_);
  const bool inserted = usages_
                            .emplace(mapping.raw_memory_ptr(),
                                     Usage{mapping.size(), mapping.guid()})
                            .second;
  CHECK(inserted);
}

void SharedMemoryTracker::RemoveMapping(const SharedMemoryMapping& mapping) {
  AutoLock hold(lock_);
  const size_t erased = usages_.erase(mapping.raw_memory_ptr());
  CHECK(erased == 1);
}

std::optional<SharedMemoryTracker::Usage>
SharedMemoryTracker::GetUsage(const void* address) const {
  AutoLock hold(lock_);
  auto it = usages_.find(address);
  if (it == usages_.end()) return std::nullopt;
  return it->second;
}

size_t SharedMemoryTracker::GetMappingCount() const {
  AutoLock hold(lock_);
  return usages_.size();
}

}  // namespace base
