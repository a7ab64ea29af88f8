// The memory report of one process for one dump request: named allocator
// dumps with identifiers and entries, and ownership edges between them.
// Providers fill it one at a time.
#ifndef BASE_TRACE_EVENT_PROCESS_MEMORY_DUMP_H_
#define BASE_TRACE_EVENT_PROCESS_MEMORY_DUMP_H_

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/token.h"
#include "base/trace_event/memory_allocator_dump.h"
#include "base/trace_event/memory_dump_request_args.h"

namespace base::trace_event {

struct MemoryAllocatorDumpEdge {
  MemoryAllocatorDumpGuid source;
  MemoryAllocatorDumpGuid target;
  int importance;
  bool overridable;
};

class ProcessMemoryDump {
 public:
  using AllocatorDumpsMap =
      std::map<std::string, std::unique_ptr<MemoryAllocatorDump>, std::less<>>;
  using AllocatorDumpEdgesMap =
      std::map<MemoryAllocatorDumpGuid, MemoryAllocatorDumpEdge>;

  ProcessMemoryDump(const Token& process_token, const MemoryDumpArgs& args);
  ProcessMemoryDump(const ProcessMemoryDump&) = delete;
  ProcessMemoryDump& operator=(const ProcessMemoryDump&) = delete;
  ~ProcessMemoryDump();

  // The identifier of a dump of this process: the first 8 bytes of the
  // SHA-1 of "<token as 32 upper-case hex digits>:<name>", little-endian.
  MemoryAllocatorDumpGuid GetDumpId(std::string_view absolute_name) const;

  // The dump of that name, made when absent; in background mode a name
  // that is not allow-listed gets the black-hole dump.
  MemoryAllocatorDump* CreateAllocatorDump(std::string_view absolute_name);
  MemoryAllocatorDump* CreateAllocatorDump(std::string_view absolute_name,
                                           MemoryAllocatorDumpGuid guid);
  MemoryAllocatorDump* GetAllocatorDump(std::string_view absolute_name) const;

  // "global/<guid>": a dump shared by every process that reports it.
  MemoryAllocatorDump*
  GetSharedGlobalAllocatorDump(MemoryAllocatorDumpGuid guid) const;
  MemoryAllocatorDump*
  CreateSharedGlobalAllocatorDump(MemoryAllocatorDumpGuid guid);

  // A strong edge replaces any earlier edge of the source, keeping a
  // positive importance it had.
  void AddOwnershipEdge(MemoryAllocatorDumpGuid source,
                        MemoryAllocatorDumpGuid target);
  // Only when the source has no edge yet.
  void AddOverridableOwnershipEdge(MemoryAllocatorDumpGuid source,
                                   MemoryAllocatorDumpGuid target,
                                   int importance);
  // A child "<target>/__<source guid>" owned by the source; nothing in
  // background mode.
  void AddSuballocation(MemoryAllocatorDumpGuid source,
                        std::string_view target_node_name);

  // Absorbs what is written to refused names; it is never reported.
  MemoryAllocatorDump* GetBlackHoleDump();

  const MemoryDumpArgs& dump_args() const { return dump_args_; }
  const AllocatorDumpsMap& allocator_dumps() const { return allocator_dumps_; }
  const AllocatorDumpEdgesMap& allocator_dumps_edges() const {
    return allocator_dumps_edges_;
  }

 private:
  MemoryAllocatorDump*
  AddAllocatorDumpInternal(std::unique_ptr<MemoryAllocatorDump> dump);

  Token process_token_;
  AllocatorDumpsMap allocator_dumps_;
  AllocatorDumpEdgesMap allocator_dumps_edges_;
  MemoryDumpArgs dump_args_;
  std::unique_ptr<MemoryAllocatorDump> black_hole_dump_;
};

// The bytes of [start, start + size) that are resident, asked in chunks of
// 8 MiB of pages; none when the query fails.
std::optional<size_t> CountResidentBytes(const void* start, size_t size);
// The same for a shared-memory view, whose start may lie inside a page.
std::optional<size_t> CountResidentBytesInSharedMemory(const void* start,
                                                       size_t size);

}  // namespace base::trace_event

#endif  // BASE_TRACE_EVENT_PROCESS_MEMORY_DUMP_H_
