// Owning holders of the driver's objects: any driver object, shared memory
// and its mappings.
#ifndef ZAVIK_DRIVER_OBJECT_HOLDER_H_
#define ZAVIK_DRIVER_OBJECT_HOLDER_H_

#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>

#include "zavik/api.h"

namespace zavik {

class DriverTransport;

// One driver handle, closed through the driver when the holder goes.
class DriverObjectHolder {
 public:
  DriverObjectHolder() = default;
  DriverObjectHolder(const ZavikDriver* driver, DriverHandle handle)
      : driver_(driver), handle_(handle) {}
  DriverObjectHolder(DriverObjectHolder&& other) noexcept
      : driver_(other.driver_), handle_(std::exchange(other.handle_, 0)) {}
  DriverObjectHolder& operator=(DriverObjectHolder&& other) noexcept;
  ~DriverObjectHolder() { reset(); }

  const ZavikDriver* driver() const { return driver_; }
  DriverHandle handle() const { return handle_; }
  bool is_valid() const { return handle_ != 0; }

  void reset();
  DriverHandle release() { return std::exchange(handle_, 0); }

  // Whether the driver can turn the object into bytes and handles at all.
  bool IsSerializable() const;
  // Whether the object can travel on |transport| directly.
  bool CanTransmitOn(const DriverTransport& transport) const;
  // The buffer sizes Serialize needs for |transport|; false on failure.
  bool GetSerializedDimensions(const DriverTransport& transport,
                               size_t* num_bytes, size_t* num_handles) const;
  // On success the holder is emptied: the handle travels.
  bool Serialize(const DriverTransport& transport, std::span<uint8_t> data,
                 std::span<DriverHandle> handles);
  static DriverObjectHolder Deserialize(const DriverTransport& transport,
                                        std::span<const uint8_t> data,
                                        std::span<const DriverHandle> handles);

 private:
  const ZavikDriver* driver_ = nullptr;
  DriverHandle handle_ = 0;
};

class DriverMemoryMapping {
 public:
  DriverMemoryMapping() = default;
  DriverMemoryMapping(const ZavikDriver* driver, DriverHandle mapping,
                      void* address, size_t size)
      : holder_(driver, mapping), address_(address), size_(size) {}
  DriverMemoryMapping(DriverMemoryMapping&&) = default;
  DriverMemoryMapping& operator=(DriverMemoryMapping&&) = default;

  bool is_valid() const { return address_ != nullptr; }
  void* address() const { return address_; }
  size_t size() const { return size_; }
  std::span<uint8_t> bytes() const {
    return {static_cast<uint8_t*>(address_), size_};
  }

 private:
  DriverObjectHolder holder_;
  void* address_ = nullptr;
  size_t size_ = 0;
};

class DriverMemory {
 public:
  DriverMemory() = default;
  // Adopts a shared-memory object; empty (and the handle closed) when the
  // driver cannot tell its size.
  explicit DriverMemory(DriverObjectHolder memory);
  // Allocates through the driver; empty on failure.
  DriverMemory(const ZavikDriver* driver, size_t num_bytes);
  DriverMemory(DriverMemory&&) = default;
  DriverMemory& operator=(DriverMemory&&) = default;

  bool is_valid() const { return memory_.is_valid(); }
  size_t size() const { return size_; }
  DriverObjectHolder& driver_object() { return memory_; }
  DriverObjectHolder TakeDriverObject() { return std::move(memory_); }

  DriverMemory Clone() const;
  DriverMemoryMapping Map() const;

 private:
  DriverObjectHolder memory_;
  size_t size_ = 0;
};

}  // namespace zavik

#endif  // ZAVIK_DRIVER_OBJECT_HOLDER_H_
