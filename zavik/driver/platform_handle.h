// Handles that travel between processes: the owning wrapper, the record
// that carries one through the window between duplication and sending, and
// the duplication itself.
#ifndef ZAVIK_DRIVER_PLATFORM_HANDLE_H_
#define ZAVIK_DRIVER_PLATFORM_HANDLE_H_

#include <cstdint>

#include "base/feature_list.h"
#include "base/process/process.h"
#include "base/win/scoped_handle.h"
#include "win32/types.h"
#include "zavik/api.h"

namespace zavik::driver {

// Gates which kinds of object may be sent to an untrusted process.
extern constinit base::Feature kHandleTypeProtections;

class PlatformHandle {
 public:
  enum class Kind : uint32_t { kNone = 0, kHandle = 1 };

  PlatformHandle() = default;
  explicit PlatformHandle(base::win::ScopedHandle handle);
  PlatformHandle(PlatformHandle&& other);
  PlatformHandle& operator=(PlatformHandle&& other);
  ~PlatformHandle() { Reset(); }

  static bool IsHandleValue(win32::HANDLE handle) {
    return base::win::ScopedHandle::IsHandleValid(handle);
  }

  Kind kind() const { return kind_; }
  bool is_valid() const { return handle_.IsValid(); }
  win32::HANDLE value() const { return handle_.Get(); }

  // Closes a held handle; the kind stays.
  void Reset();
  // Forgets the kind, then closes as Reset.
  void Close();
  // Gives the handle up; the kind becomes none.
  [[nodiscard]] win32::HANDLE Take();

 private:
  Kind kind_ = Kind::kNone;
  base::win::ScopedHandle handle_;
};

// Duplicates |handle| from |source| into |target|, closing it in |source|
// in every case. Returns the value in |target| or -1. A failure toward a
// trusted target is fatal unless the target is exiting or the handle was
// invalid; toward an untrusted one every failure yields -1, and only
// sections, files and directories may go there.
int64_t DuplicateHandleToProcess(win32::HANDLE handle,
                                 win32::HANDLE source_process,
                                 win32::HANDLE target_process, bool untrusted);

class PlatformHandleInTransit {
 public:
  PlatformHandleInTransit() = default;
  explicit PlatformHandleInTransit(PlatformHandle handle);
  PlatformHandleInTransit(PlatformHandleInTransit&& other);
  PlatformHandleInTransit& operator=(PlatformHandleInTransit&& other);
  ~PlatformHandleInTransit();

  // Moves the handle into |target|; on success the duplicate is owned on
  // the target's behalf until Disown or destruction.
  bool TransferToProcess(base::Process target, bool untrusted);

  int64_t remote_value() const { return remote_value_; }
  const PlatformHandle& local_handle() const { return local_; }
  PlatformHandle& local_handle() { return local_; }
  bool transferred() const { return owner_.IsValid() && remote_value_ != -1; }

  // The value as the receiving process will know it, cut to 32 bits.
  uint32_t WireValue() const;

  // After a successful send the receiver owns the duplicate: forget it so
  // that destruction does not close it under the receiver.
  void Disown();

 private:
  void CloseRemote();

  int64_t remote_value_ = -1;
  PlatformHandle local_;
  base::Process owner_;
};

// Holds one routing-core handle and closes it through the core's API.
class RoutingHandleHolder {
 public:
  RoutingHandleHolder() = default;
  explicit RoutingHandleHolder(uint64_t handle) : handle_(handle) {}
  RoutingHandleHolder(const RoutingHandleHolder&) = delete;
  RoutingHandleHolder& operator=(const RoutingHandleHolder&) = delete;
  ~RoutingHandleHolder() { Reset(); }

  uint64_t handle() const { return handle_; }
  void Reset();

 private:
  uint64_t handle_ = 0;
};

}  // namespace zavik::driver

#endif  // ZAVIK_DRIVER_PLATFORM_HANDLE_H_
