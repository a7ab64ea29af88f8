// The objects behind the routing core's opaque driver handles: each can
// close itself and, when it travels, turn itself into bytes and handles.
#ifndef ZAVIK_DRIVER_DRIVER_OBJECT_BASE_H_
#define ZAVIK_DRIVER_DRIVER_OBJECT_BASE_H_

#include <cstddef>
#include <cstdint>
#include <span>

#include "zavik/driver/platform_handle.h"
#include "zavik/ref_counted.h"

namespace zavik::driver {

class DriverObject : public RefCounted {
 public:
  enum class Type : uint32_t {
    kUnknown = 0,
    kPlatformHandle = 3,
  };

  // Releases what the object holds; the object stays until its last
  // reference goes.
  virtual void Close() = 0;
  virtual bool IsSerializable() const { return false; }
  virtual bool GetSerializedDimensions(DriverObject* /*transmitter*/,
                                       size_t* num_bytes, size_t* num_handles) {
    *num_bytes = 0;
    *num_handles = 0;
    return true;
  }
  // Writes handles as PlatformHandle records and gives them up.
  virtual bool Serialize(DriverObject* /*transmitter*/,
                         std::span<uint8_t> /*data*/,
                         std::span<PlatformHandle> /*handles*/) {
    return false;
  }

  Type type() const { return type_; }

 protected:
  explicit DriverObject(Type type = Type::kUnknown) : type_(type) {}

 private:
  const Type type_;
};

// One handle that arrived on a channel, handed on as a driver object.
class WrappedPlatformHandle : public DriverObject {
 public:
  explicit WrappedPlatformHandle(PlatformHandle handle)
      : DriverObject(Type::kPlatformHandle), handle_(std::move(handle)) {}

  PlatformHandle& handle() { return handle_; }

  void Close() override { handle_.Close(); }
  bool IsSerializable() const override { return true; }
  bool GetSerializedDimensions(DriverObject*, size_t* num_bytes,
                               size_t* num_handles) override {
    *num_bytes = 0;
    *num_handles = 1;
    return true;
  }
  bool Serialize(DriverObject*, std::span<uint8_t>,
                 std::span<PlatformHandle> handles) override {
    if (handles.size() < 1) return false;
    handles[0] = std::move(handle_);
    return true;
  }

 private:
  PlatformHandle handle_;
};

}  // namespace zavik::driver

#endif  // ZAVIK_DRIVER_DRIVER_OBJECT_BASE_H_
