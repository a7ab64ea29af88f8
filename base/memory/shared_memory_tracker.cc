/*
 * Keeps a process-wide record of live mappings, keyed by their start address, and reports them to
 * memory dumps. Mappings add and remove themselves as they are made and unmapped, and every access
 * to the record takes lock_. On each dump, each recorded region gets a local dump named after its
 * GUID and a shared global dump whose id is derived from that name, so processes that map one
 * region report against the same global dump.
 */
#include "base/memory/shared_memory_tracker.h"

#include <cstring>

#include "base/check.h"
#include "base/hash/sha1.h"
#include "base/memory/shared_memory_mapping.h"
#include "base/trace_event/process_memory_dump.h"

namespace base {

SharedMemoryTracker* SharedMemoryTracker::GetInstance() {
  // Made once and never deleted, since it stays registered as a dump provider for the rest of the
  // process.
  static SharedMemoryTracker* const instance = new SharedMemoryTracker;
  return instance;
}

SharedMemoryTracker::SharedMemoryTracker() {
  trace_event::RegisterDumpProviderWithoutTaskRunner(this,
                                                     "SharedMemoryTracker");
}
SharedMemoryTracker::~SharedMemoryTracker() = default;

void SharedMemoryTracker::AddMapping(const SharedMemoryMapping& mapping) {
  AutoLock hold(lock_);
  const bool inserted = usages_
                            .emplace(mapping.raw_memory_ptr(),
                                     Usage{mapping.size(), mapping.guid()})
                            .second;
  // A second record at an address that is already recorded stops the process.
  CHECK(inserted);
}

void SharedMemoryTracker::RemoveMapping(const SharedMemoryMapping& mapping) {
  AutoLock hold(lock_);
  // Erasing an address that is not recorded does nothing.
  usages_.erase(mapping.raw_memory_ptr());
}

// static
std::string SharedMemoryTracker::GetDumpNameForTracing(
    const UnguessableToken& id) {
  return "shared_memory/" + id.ToString();
}

// static
trace_event::MemoryAllocatorDumpGuid
SharedMemoryTracker::GetGlobalDumpIdForTracing(const UnguessableToken& id) {
  // Hashing the name, rather than any per-process value, gives every process the same id for the
  // same region.
  const SHA1Digest digest = SHA1HashString(GetDumpNameForTracing(id));
  uint64_t guid = 0;
  std::memcpy(&guid, digest.data(), sizeof(guid));  // little-endian
  return trace_event::MemoryAllocatorDumpGuid(guid);
}

// static
trace_event::MemoryAllocatorDump*
SharedMemoryTracker::GetOrCreateSharedMemoryDump(
    const void* mapped_memory, size_t mapped_size,
    const UnguessableToken& mapped_id, trace_event::ProcessMemoryDump* pmd) {
  const std::string name = GetDumpNameForTracing(mapped_id);
  // A second mapping of the same region in this process reuses the first one's dump, so its sizes
  // are not added again.
  if (trace_event::MemoryAllocatorDump* existing = pmd->GetAllocatorDump(name))
    return existing;
  const uint64_t resident =
      trace_event::CountResidentBytesInSharedMemory(mapped_memory, mapped_size)
          .value_or(mapped_size);
  trace_event::MemoryAllocatorDump* local = pmd->CreateAllocatorDump(name);
  local->AddScalar("size", "bytes", resident);
  local->AddScalar("virtual_size", "bytes", mapped_size);
  const trace_event::MemoryAllocatorDumpGuid global_guid =
      GetGlobalDumpIdForTracing(mapped_id);
  pmd->CreateSharedGlobalAllocatorDump(global_guid)
      ->AddScalar("size", "bytes", resident);
  pmd->AddOverridableOwnershipEdge(local->guid(), global_guid, 0);
  return local;
}

bool SharedMemoryTracker::OnMemoryDump(const trace_event::MemoryDumpArgs&,
                                       trace_event::ProcessMemoryDump* pmd) {
  // Holding the lock for the whole loop keeps mappings from being added or removed partway through
  // a dump.
  AutoLock hold(lock_);
  for (const auto& [address, usage] : usages_) {
    GetOrCreateSharedMemoryDump(address, usage.mapped_size, usage.mapped_id,
                                pmd);
  }
  return true;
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
