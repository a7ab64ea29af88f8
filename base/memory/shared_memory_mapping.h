// Views of shared-memory regions. A mapping owns its view: it is counted in
// the process's mapped shared memory and known to the shared-memory tracker
// from the moment it is made, and unmapped, uncounted and forgotten when it
// is destroyed. Mappings are made by the region classes' Map functions.
#ifndef BASE_MEMORY_SHARED_MEMORY_MAPPING_H_
#define BASE_MEMORY_SHARED_MEMORY_MAPPING_H_

#include <cstddef>
#include <cstdint>
#include <span>

#include "base/unguessable_token.h"

namespace base {

class SharedMemoryMapper;
class ReadOnlySharedMemoryRegion;
class UnsafeSharedMemoryRegion;
class WritableSharedMemoryRegion;

class SharedMemoryMapping {
 public:
  // Maps nothing.
  SharedMemoryMapping();
  SharedMemoryMapping(SharedMemoryMapping&& other) noexcept;
  SharedMemoryMapping& operator=(SharedMemoryMapping&& other) noexcept;
  SharedMemoryMapping(const SharedMemoryMapping&) = delete;
  SharedMemoryMapping& operator=(const SharedMemoryMapping&) = delete;
  virtual ~SharedMemoryMapping();

  bool IsValid() const { return memory_ != nullptr; }

  // The bytes asked for, which the view may exceed.
  size_t size() const { return size_; }

  // The identifier of the region the view belongs to.
  const UnguessableToken& guid() const { return guid_; }

  void* raw_memory_ptr() const { return memory_; }

 protected:
  // Takes over |mapped_span|, a view that |mapper| (null: the default
  // mapper) made of the region |guid|, of which |size| bytes (at most the
  // span's length, not 0) are wanted; counts and records it.
  SharedMemoryMapping(std::span<uint8_t> mapped_span, size_t size,
                      const UnguessableToken& guid, SharedMemoryMapper* mapper);

 private:
  void Unmap();

  uint8_t* memory_ = nullptr;
  size_t size_ = 0;
  UnguessableToken guid_;
  SharedMemoryMapper* mapper_ = nullptr;
};

// A view that may only be read.
class ReadOnlySharedMemoryMapping : public SharedMemoryMapping {
 public:
  ReadOnlySharedMemoryMapping();
  ReadOnlySharedMemoryMapping(ReadOnlySharedMemoryMapping&&) noexcept;
  ReadOnlySharedMemoryMapping&
  operator=(ReadOnlySharedMemoryMapping&&) noexcept;
  ~ReadOnlySharedMemoryMapping() override;

  const void* memory() const { return raw_memory_ptr(); }
  std::span<const uint8_t> bytes() const {
    return {static_cast<const uint8_t*>(raw_memory_ptr()), size()};
  }

 private:
  friend class ReadOnlySharedMemoryRegion;
  ReadOnlySharedMemoryMapping(std::span<uint8_t> mapped_span, size_t size,
                              const UnguessableToken& guid,
                              SharedMemoryMapper* mapper);
};

// A view that may be read and written.
class WritableSharedMemoryMapping : public SharedMemoryMapping {
 public:
  WritableSharedMemoryMapping();
  WritableSharedMemoryMapping(WritableSharedMemoryMapping&&) noexcept;
  WritableSharedMemoryMapping&
  operator=(WritableSharedMemoryMapping&&) noexcept;
  ~WritableSharedMemoryMapping() override;

  void* memory() const { return raw_memory_ptr(); }
  std::span<uint8_t> bytes() const {
    return {static_cast<uint8_t*>(raw_memory_ptr()), size()};
  }

 private:
  friend class UnsafeSharedMemoryRegion;
  friend class WritableSharedMemoryRegion;
  WritableSharedMemoryMapping(std::span<uint8_t> mapped_span, size_t size,
                              const UnguessableToken& guid,
                              SharedMemoryMapper* mapper);
};

}  // namespace base

#endif  // BASE_MEMORY_SHARED_MEMORY_MAPPING_H_
