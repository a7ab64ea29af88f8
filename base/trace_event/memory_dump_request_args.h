// What one memory-dump request asks of the providers.
#ifndef BASE_TRACE_EVENT_MEMORY_DUMP_REQUEST_ARGS_H_
#define BASE_TRACE_EVENT_MEMORY_DUMP_REQUEST_ARGS_H_

#include <cstdint>

namespace base::trace_event {

enum class MemoryDumpLevelOfDetail : uint32_t {
  // Cheap dumps: totals only, allow-listed names only, no string entries,
  // no suballocation dumps.
  kBackground = 0,
  // A small fixed set of entries per dump.
  kLight = 1,
  kDetailed = 2,
};

struct MemoryDumpArgs {
  MemoryDumpLevelOfDetail level_of_detail = MemoryDumpLevelOfDetail::kDetailed;
};

}  // namespace base::trace_event

#endif  // BASE_TRACE_EVENT_MEMORY_DUMP_REQUEST_ARGS_H_
