// Knows every shared-memory view mapped in this process, by address, with
// its size and the identifier of its region, so that memory reports can
// attribute shared memory to the regions it belongs to.
#ifndef BASE_MEMORY_SHARED_MEMORY_TRACKER_H_
#define BASE_MEMORY_SHARED_MEMORY_TRACKER_H_

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>

#include "base/synchronization/lock.h"
#include "base/unguessable_token.h"

namespace base {

class SharedMemoryMapping;

class SharedMemoryTracker {
 public:
  struct Usage {
    uint64_t mapped_size;
    UnguessableToken mapped_id;
  };

  // The process-wide tracker, made on first use and never destroyed.
  static SharedMemoryTracker* GetInstance();

  SharedMemoryTracker(const SharedMemoryTracker&) = delete;
  SharedMemoryTracker& operator=(const SharedMemoryTracker&) = delete;

  // Records a new mapping; an address already recorded stops the process.
  void AddMapping(const SharedMemoryMapping& mapping);

  // Forgets a mapping that is being unmapped; one that was never recorded
  // stops the process.
  void RemoveMapping(const SharedMemoryMapping& mapping);

  // What is recorded for the view mapped at |address|.
  std::optional<Usage> GetUsage(const void* address) const;
  size_t GetMappingCount() const;

 private:
  SharedMemoryTracker();
  ~SharedMemoryTracker();

  mutable Lock lock_;
  std::map<const void*, Usage> usages_;
};

}  // namespace base

#endif  // BASE_MEMORY_SHARED_MEMORY_TRACKER_H_
