/*
 * Holds one allocator dump's name, identifier, level and typed entries, and answers lookups over
 * those entries. Entries stay in insertion order, and duplicate names are allowed.
 */
#include "base/trace_event/memory_allocator_dump.h"

#include "base/check.h"
#include "base/hash/hash.h"

namespace base::trace_event {

std::string MemoryAllocatorDumpGuid::ToString() const {
  return Uint64ToHexString(guid_);
}

MemoryAllocatorDump::MemoryAllocatorDump(
    std::string absolute_name, MemoryDumpLevelOfDetail level_of_detail,
    MemoryAllocatorDumpGuid guid)
    : absolute_name_(std::move(absolute_name)), guid_(guid),
      level_of_detail_(level_of_detail) {}

MemoryAllocatorDump::~MemoryAllocatorDump() = default;

void MemoryAllocatorDump::AddScalar(std::string_view name,
                                    std::string_view units, uint64_t value) {
  // Appends without looking for an existing entry of the same name, so FindEntry and
  // GetSizeInternal see only the first one.
  entries_.push_back(Entry{
      std::string(name), std::string(units), EntryType::kUint64, value, {}});
}

void MemoryAllocatorDump::AddString(std::string_view name,
                                    std::string_view units,
                                    std::string_view value) {
  // Adding a string entry to a background dump aborts the process.
  CHECK(level_of_detail_ != MemoryDumpLevelOfDetail::kBackground);
  entries_.push_back(Entry{std::string(name), std::string(units),
                           EntryType::kString, 0, std::string(value)});
}

uint64_t MemoryAllocatorDump::GetSizeInternal() const {
  // Only a found size is cached. A dump without one is rescanned on each call and yields 0.
  if (cached_size_) return *cached_size_;
  for (const Entry& entry : entries_) {
    // Name, units and type must all match, so a size in other units or stored as a string is
    // ignored.
    if (entry.type == EntryType::kUint64 && entry.units == kUnitsBytes &&
        entry.name == kNameSize) {
      cached_size_ = entry.value_uint64;
      return entry.value_uint64;
    }
  }
  return 0;
}

const MemoryAllocatorDump::Entry*
MemoryAllocatorDump::FindEntry(std::string_view name) const {
  for (const Entry& entry : entries_) {
    // Linear scan that returns the first match.
    if (entry.name == name) return &entry;
  }
  return nullptr;
}

}  // namespace base::trace_event
