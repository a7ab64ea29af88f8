// Knows every shared-memory view mapped in this process, by address, with
// its size and the identifier of its region, and reports them into memory
// dumps under the name "SharedMemoryTracker", so that shared memory is
// attributed to the regions it belongs to.
#ifndef BASE_MEMORY_SHARED_MEMORY_TRACKER_H_
#define BASE_MEMORY_SHARED_MEMORY_TRACKER_H_

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "base/synchronization/lock.h"
#include "base/trace_event/memory_allocator_dump.h"
#include "base/trace_event/memory_dump_provider.h"
#include "base/unguessable_token.h"

namespace base {

class SharedMemoryMapping;

class SharedMemoryTracker : public trace_event::MemoryDumpProvider {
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

  // Forgets a mapping that is being unmapped. One that is not recorded is
  // let go: an ordinary unmap never stops the process.
  void RemoveMapping(const SharedMemoryMapping& mapping);

  // "shared_memory/" and the region's identifier in upper-case hex.
  static std::string GetDumpNameForTracing(const UnguessableToken& id);
  // From the name alone, so every process mapping the region agrees.
  static trace_event::MemoryAllocatorDumpGuid GetGlobalDumpIdForTracing(
      const UnguessableToken& id);
  // The view's dump in |pmd| (resident size, else the mapped size), owned
  // through an overridable edge by the region's shared global dump.
  static trace_event::MemoryAllocatorDump* GetOrCreateSharedMemoryDump(
      const void* mapped_memory, size_t mapped_size,
      const UnguessableToken& mapped_id, trace_event::ProcessMemoryDump* pmd);

  // Reports every recorded view in address order.
  bool OnMemoryDump(const trace_event::MemoryDumpArgs& args,
                    trace_event::ProcessMemoryDump* pmd) override;

  // What is recorded for the view mapped at |address|.
  std::optional<Usage> GetUsage(const void* address) const;
  size_t GetMappingCount() const;

 private:
  SharedMemoryTracker();
  ~SharedMemoryTracker() override;

  mutable Lock lock_;
  std::map<const void*, Usage> usages_;
};

}  // namespace base

#endif  // BASE_MEMORY_SHARED_MEMORY_TRACKER_H_
