/*
 * Provides the process's default mapper, which maps views with MapViewOfFile and unmaps them with
 * UnmapViewOfFile. After a failed attempt it retries once, and only if the allocator reports that
 * it gave back reserved address space. It returns the view's length as the platform reports it,
 * not the size asked for.
 */
#include "base/memory/shared_memory_mapper.h"

#include "corvane/out_of_memory.h"
#include "win32/kernel32/file_mapping.h"
#include "win32/kernel32/virtual_memory.h"

namespace base {

namespace {

class DefaultSharedMemoryMapper final : public SharedMemoryMapper {
 public:
  std::optional<std::span<uint8_t>> Map(win32::HANDLE section,
                                        bool write_allowed, uint64_t offset,
                                        size_t size) override {
    const win32::DWORD access =
        win32::FILE_MAP_READ | (write_allowed ? win32::FILE_MAP_WRITE : 0);
    // The 64-bit offset is split into the two 32-bit halves that MapViewOfFile takes; offset
    // 0x100010000 gives high 1 and low 0x10000.
    const auto high = static_cast<win32::DWORD>(offset >> 32);
    const auto low = static_cast<win32::DWORD>(offset);
    void* address = win32::MapViewOfFile(section, access, high, low, size);
    // The allocator may be sitting on address space it can give back.
    if (!address && corvane::ReleaseReservedAddressSpace()) {
      address = win32::MapViewOfFile(section, access, high, low, size);
    }
    if (!address) return std::nullopt;
    auto* start = static_cast<uint8_t*>(address);
    return std::span<uint8_t>(start, MappedLength(start));
  }

  void Unmap(std::span<uint8_t> mapping) override {
    win32::UnmapViewOfFile(mapping.data());
  }

 private:
  // What the platform reports of the view from |address| to its end; 0
  // when it cannot say.
  static size_t MappedLength(const uint8_t* address) {
    win32::MEMORY_BASIC_INFORMATION info;
    if (win32::VirtualQuery(address, &info, sizeof(info)) == 0) return 0;
    const auto* base = static_cast<const uint8_t*>(info.AllocationBase);
    return info.RegionSize - static_cast<size_t>(address - base);
  }
};

}  // namespace

SharedMemoryMapper* GetDefaultSharedMemoryMapper() {
  // Created on the first call and never deleted, so mappings can unmap through it at any point in
  // the process's life.
  static auto* const mapper = new DefaultSharedMemoryMapper;
  return mapper;
}

}  // namespace base
