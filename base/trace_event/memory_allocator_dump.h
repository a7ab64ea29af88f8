// One named node of a process memory dump: a "/"-separated path with a
// 64-bit identifier and typed entries ("size" in "bytes", ...).
#ifndef BASE_TRACE_EVENT_MEMORY_ALLOCATOR_DUMP_H_
#define BASE_TRACE_EVENT_MEMORY_ALLOCATOR_DUMP_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/trace_event/memory_dump_request_args.h"

namespace base::trace_event {

// Written as "%llx", lower-case without leading zeros.
class MemoryAllocatorDumpGuid {
 public:
  constexpr MemoryAllocatorDumpGuid() = default;
  constexpr explicit MemoryAllocatorDumpGuid(uint64_t guid) : guid_(guid) {}

  uint64_t ToUint64() const { return guid_; }
  std::string ToString() const;

  friend constexpr auto operator<=>(const MemoryAllocatorDumpGuid&,
                                    const MemoryAllocatorDumpGuid&) = default;

 private:
  uint64_t guid_ = 0;
};

class MemoryAllocatorDump {
 public:
  enum Flags : uint32_t { kDefault = 0, kWeak = 1 };

  enum class EntryType : uint32_t { kUint64 = 0, kString = 1 };
  struct Entry {
    std::string name;
    std::string units;
    EntryType type;
    uint64_t value_uint64;
    std::string value_string;
  };

  // Standard names and units.
  static constexpr char kNameSize[] = "size";
  static constexpr char kNameObjectCount[] = "object_count";
  static constexpr char kUnitsBytes[] = "bytes";
  static constexpr char kUnitsObjects[] = "objects";

  MemoryAllocatorDump(std::string absolute_name,
                      MemoryDumpLevelOfDetail level_of_detail,
                      MemoryAllocatorDumpGuid guid);
  MemoryAllocatorDump(const MemoryAllocatorDump&) = delete;
  MemoryAllocatorDump& operator=(const MemoryAllocatorDump&) = delete;
  ~MemoryAllocatorDump();

  void AddScalar(std::string_view name, std::string_view units, uint64_t value);
  // Not allowed on a background dump: callers test the level first.
  void AddString(std::string_view name, std::string_view units,
                 std::string_view value);

  // The first "size" entry in "bytes"; 0 when there is none.
  uint64_t GetSizeInternal() const;

  const std::string& absolute_name() const { return absolute_name_; }
  const MemoryAllocatorDumpGuid& guid() const { return guid_; }
  MemoryDumpLevelOfDetail level_of_detail() const { return level_of_detail_; }
  uint32_t flags() const { return flags_; }
  void set_flags(uint32_t flags) { flags_ |= flags; }
  void clear_flags(uint32_t flags) { flags_ &= ~flags; }
  const std::vector<Entry>& entries() const { return entries_; }

  // The entry of that name, for readers of a filled dump.
  const Entry* FindEntry(std::string_view name) const;

 private:
  std::string absolute_name_;
  MemoryAllocatorDumpGuid guid_;
  MemoryDumpLevelOfDetail level_of_detail_;
  uint32_t flags_ = kDefault;
  mutable std::optional<uint64_t> cached_size_;
  std::vector<Entry> entries_;
};

}  // namespace base::trace_event

#endif  // BASE_TRACE_EVENT_MEMORY_ALLOCATOR_DUMP_H_
