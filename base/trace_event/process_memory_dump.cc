/*
 * Builds one process's memory dump. Each allocator dump is keyed by its absolute name and
 * identified by a hash of the process token and that name, and ownership edges are keyed by their
 * source guid. In background mode, names off the allowlist are redirected to a single black-hole
 * dump kept outside the map. A dump created twice under one name stays the first one. The file
 * also counts the resident bytes of an address range by querying the working set page by page.
 */
#include "base/trace_event/process_memory_dump.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <vector>

#include "base/check.h"
#include "base/hash/sha1.h"
#include "base/logging.h"
#include "base/trace_event/memory_infra_background_allowlist.h"
#include "win32/kernel32/handles.h"
#include "win32/kernel32/process_memory.h"

namespace base::trace_event {

namespace {

constexpr char kBlackHoleDumpName[] = "discarded";
constexpr char kSharedGlobalPrefix[] = "global/";

bool IsBackground(const MemoryDumpArgs& args) {
  return args.level_of_detail == MemoryDumpLevelOfDetail::kBackground;
}

}  // namespace

ProcessMemoryDump::ProcessMemoryDump(const Token& process_token,
                                     const MemoryDumpArgs& args)
    : process_token_(process_token), dump_args_(args) {}

ProcessMemoryDump::~ProcessMemoryDump() = default;

MemoryAllocatorDumpGuid
ProcessMemoryDump::GetDumpId(std::string_view absolute_name) const {
  // Holds 32 hex digits plus the terminating null. For example, high 0x0123456789ABCDEF and low 1
  // give "0123456789ABCDEF0000000000000001".
  char token[33];
  std::snprintf(token, sizeof(token), "%016" PRIX64 "%016" PRIX64,
                process_token_.high(), process_token_.low());
  std::string text(token);
  text += ':';
  text += absolute_name;
  const SHA1Digest digest = SHA1HashString(text);
  uint64_t guid = 0;
  std::memcpy(&guid, digest.data(), sizeof(guid));  // little-endian
  return MemoryAllocatorDumpGuid(guid);
}

MemoryAllocatorDump*
ProcessMemoryDump::CreateAllocatorDump(std::string_view absolute_name) {
  return CreateAllocatorDump(absolute_name, GetDumpId(absolute_name));
}

MemoryAllocatorDump*
ProcessMemoryDump::CreateAllocatorDump(std::string_view absolute_name,
                                       MemoryAllocatorDumpGuid guid) {
  return AddAllocatorDumpInternal(std::make_unique<MemoryAllocatorDump>(
      std::string(absolute_name), dump_args_.level_of_detail, guid));
}

MemoryAllocatorDump* ProcessMemoryDump::AddAllocatorDumpInternal(
    std::unique_ptr<MemoryAllocatorDump> dump) {
  // Only the background level filters; light and detailed keep any name. The refused dump is freed
  // on return, and the caller writes into the shared black-hole dump instead.
  if (IsBackground(dump_args_) &&
      !IsMemoryDumpNameAllowedInBackground(dump->absolute_name())) {
    return GetBlackHoleDump();
  }
  // The name is copied before the move, since dump is empty after it. When the name is already
  // present, emplace keeps the stored dump, so its guid and entries win and the new dump is freed.
  const std::string name = dump->absolute_name();
  auto [it, inserted] = allocator_dumps_.emplace(name, std::move(dump));
  return it->second.get();
}

MemoryAllocatorDump*
ProcessMemoryDump::GetAllocatorDump(std::string_view absolute_name) const {
  auto it = allocator_dumps_.find(absolute_name);
  return it == allocator_dumps_.end() ? nullptr : it->second.get();
}

MemoryAllocatorDump* ProcessMemoryDump::GetSharedGlobalAllocatorDump(
    MemoryAllocatorDumpGuid guid) const {
  return GetAllocatorDump(kSharedGlobalPrefix + guid.ToString());
}

MemoryAllocatorDump* ProcessMemoryDump::CreateSharedGlobalAllocatorDump(
    MemoryAllocatorDumpGuid guid) {
  const std::string name = kSharedGlobalPrefix + guid.ToString();
  MemoryAllocatorDump* existing = GetAllocatorDump(name);
  // A name that already exists is reused with its weak flag cleared. Otherwise a dump is made
  // whose guid is the given one, not a hash of the name.
  if (existing && existing != black_hole_dump_.get()) {
    existing->clear_flags(MemoryAllocatorDump::kWeak);
    return existing;
  }
  return CreateAllocatorDump(name, guid);
}

void ProcessMemoryDump::AddOwnershipEdge(MemoryAllocatorDumpGuid source,
                                         MemoryAllocatorDumpGuid target) {
  // Only a positive importance carries over from a previous edge of the same source. The new edge
  // still replaces the old one and is never overridable.
  int importance = 0;
  auto it = allocator_dumps_edges_.find(source);
  if (it != allocator_dumps_edges_.end() && it->second.importance > 0) {
    importance = it->second.importance;
  }
  allocator_dumps_edges_[source] = {source, target, importance, false};
}

void ProcessMemoryDump::AddOverridableOwnershipEdge(
    MemoryAllocatorDumpGuid source, MemoryAllocatorDumpGuid target,
    int importance) {
  allocator_dumps_edges_.emplace(
      source, MemoryAllocatorDumpEdge{source, target, importance, true});
}

void ProcessMemoryDump::AddSuballocation(MemoryAllocatorDumpGuid source,
                                         std::string_view target_node_name) {
  // Returns before creating the child, so background dumps get neither the child dump nor the
  // edge.
  if (IsBackground(dump_args_)) return;
  // For example, source 0xABC and "malloc/allocated_objects" give
  // "malloc/allocated_objects/__abc".
  std::string child_name(target_node_name);
  child_name += "/__";
  child_name += source.ToString();
  MemoryAllocatorDump* child = CreateAllocatorDump(child_name);
  AddOwnershipEdge(source, child->guid());
}

MemoryAllocatorDump* ProcessMemoryDump::GetBlackHoleDump() {
  // Made on first use, with a guid hashed from "discarded". It is never put in the allocator-dump
  // map, so GetAllocatorDump cannot find it.
  if (!black_hole_dump_) {
    black_hole_dump_ = std::make_unique<MemoryAllocatorDump>(
        kBlackHoleDumpName, dump_args_.level_of_detail,
        GetDumpId(kBlackHoleDumpName));
  }
  return black_hole_dump_.get();
}

std::optional<size_t> CountResidentBytes(const void* start, size_t size) {
  if (size == 0) return 0;
  constexpr size_t kPageSize = 4096;
  constexpr size_t kMaxChunkSize = 8 * 1024 * 1024;
  static_assert(kMaxChunkSize % kPageSize == 0);

  const uintptr_t start_address = reinterpret_cast<uintptr_t>(start);
  // A range that wraps around the address space names no memory.
  if (size > UINTPTR_MAX - start_address) return std::nullopt;
  const uintptr_t end_address = start_address + size;
  // Widens the range to whole pages. For a start 4196 bytes past a page-aligned base and size
  // 4096, aligned_start is base + 4096 and aligned_end is base + 12288, which is two pages.
  const uintptr_t aligned_start = start_address & ~(kPageSize - 1);
  const uintptr_t aligned_end =
      (end_address + kPageSize - 1) & ~(kPageSize - 1);
  const size_t total = aligned_end - aligned_start;

  // Sized for one chunk and reused by every chunk, so 20 MiB runs as queries of 8, 8 and 4 MiB.
  // Chunks start on page boundaries because the chunk size is a page multiple.
  std::vector<win32::PSAPI_WORKING_SET_EX_INFORMATION> records(
      (std::min(total, kMaxChunkSize) + kPageSize - 1) / kPageSize);
  size_t resident = 0;
  for (size_t offset = 0; offset < total; offset += kMaxChunkSize) {
    const size_t pages =
        (std::min(total - offset, kMaxChunkSize) + kPageSize - 1) / kPageSize;
    for (size_t i = 0; i < pages; ++i) {
      records[i].VirtualAddress =
          reinterpret_cast<void*>(aligned_start + offset + i * kPageSize);
      records[i].VirtualAttributes = 0;
    }
    if (!win32::QueryWorkingSetEx(
            win32::GetCurrentProcess(), records.data(),
            static_cast<win32::DWORD>(pages * sizeof(records[0])))) {
      PLOG(ERROR) << "CountResidentBytes";
      return std::nullopt;
    }
    // Only valid entries count, and each one counts just the part inside [start, end). A resident
    // first page with start 100 bytes into it adds 3996.
    for (size_t i = 0; i < pages; ++i) {
      if (!(records[i].VirtualAttributes & win32::kWorkingSetExValid)) continue;
      const uintptr_t page = aligned_start + offset + i * kPageSize;
      const uintptr_t from = std::max(page, start_address);
      const uintptr_t to = std::min(page + kPageSize, end_address);
      if (to > from) resident += to - from;
    }
  }
  return resident;
}

std::optional<size_t> CountResidentBytesInSharedMemory(const void* start,
                                                       size_t size) {
  const uintptr_t address = reinterpret_cast<uintptr_t>(start);
  // Counting from the page start adds the bytes before the view. A view 100 bytes into a resident
  // page with size 10 counts 110.
  const uintptr_t aligned = address & ~uintptr_t{4095};
  return CountResidentBytes(reinterpret_cast<const void*>(aligned),
                            size + (address - aligned));
}

}  // namespace base::trace_event
