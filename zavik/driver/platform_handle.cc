/*
 * Owns Windows handles for the driver and moves them between processes. PlatformHandle wraps a
 * ScopedHandle with a kind that moves and Take reset to none. DuplicateHandleToProcess duplicates
 * a handle into another process while closing the source, and on failure either returns -1 or
 * stops the process, depending on the error and on trust. PlatformHandleInTransit holds a local
 * handle until TransferToProcess moves it into a target. From then on it keeps the remote value
 * and the target, so that, unless disowned, the copy is closed inside that process when the
 * wrapper is reset or destroyed.
 */
#include "zavik/driver/platform_handle.h"

#include <algorithm>
#include <string>
#include <utility>
#include <variant>

#include "base/check.h"
#include "base/logging.h"
#include "base/win/scoped_handle_verifier.h"
#include "base/win/win_util.h"
#include "win32/errors.h"
#include "win32/kernel32/handles.h"
#include "win32/kernel32/last_error.h"

namespace zavik::driver {

constinit base::Feature
    kHandleTypeProtections("KelvoHandleTypeProtections",
                           base::FEATURE_ENABLED_BY_DEFAULT);

namespace {

constexpr win32::NTSTATUS kStatusProcessIsTerminating =
    static_cast<win32::NTSTATUS>(0xC000010A);

// Handles whose low 32 bits are at or above 0xFFFFFFF4 count as pseudo handles, which the CHECK in
// DuplicateHandleToProcess refuses.
bool IsPseudoHandle(win32::HANDLE handle) {
  return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(handle)) >=
         0xFFFFFFF4u;
}

// Sending other kinds of object to a process we do not trust would hand it
// rights over us; stop instead, keeping the type name for the crash dump.
void CheckHandleTypeForUntrustedTarget(win32::HANDLE handle) {
  if (!base::FeatureList::IsEnabled(kHandleTypeProtections)) return;
  const auto name = base::win::GetObjectTypeName(handle);
  // When the type name cannot be read, the handle is let through.
  if (!std::holds_alternative<std::u16string>(name)) return;
  const std::u16string& type = std::get<std::u16string>(name);
  if (type == u"Section" || type == u"File" || type == u"Directory" ||
      type == u"DxgkSharedResource") {
    return;
  }
  char16_t type_copy[64] = {};
  const size_t n = std::min<size_t>(type.size(), 63);
  std::copy_n(type.data(), n, type_copy);
  asm volatile("" : : "r"(type_copy) : "memory");
  CHECK(false);
}

}  // namespace

PlatformHandle::PlatformHandle(base::win::ScopedHandle handle)
    : kind_(Kind::kHandle), handle_(std::move(handle)) {}

PlatformHandle::PlatformHandle(PlatformHandle&& other)
    : kind_(std::exchange(other.kind_, Kind::kNone)),
      handle_(std::move(other.handle_)) {}

PlatformHandle& PlatformHandle::operator=(PlatformHandle&& other) {
  if (this != &other) {
    // ScopedHandle's assignment keeps the last error as it was.
    kind_ = std::exchange(other.kind_, Kind::kNone);
    handle_ = std::move(other.handle_);
  }
  return *this;
}

// Closes the handle but leaves kind_ as it was; Close and Take also set the kind to none.
void PlatformHandle::Reset() { handle_.Close(); }

void PlatformHandle::Close() {
  kind_ = Kind::kNone;
  Reset();
}

win32::HANDLE PlatformHandle::Take() {
  kind_ = Kind::kNone;
  return handle_.Take();
}

int64_t DuplicateHandleToProcess(win32::HANDLE handle,
                                 win32::HANDLE source_process,
                                 win32::HANDLE target_process, bool untrusted) {
  if (untrusted) CheckHandleTypeForUntrustedTarget(handle);
  CHECK(!IsPseudoHandle(handle));
  win32::HANDLE out = nullptr;
  // DUPLICATE_CLOSE_SOURCE closes the source handle even when duplication fails, so the caller
  // must not use it afterward.
  if (win32::DuplicateHandle(
          source_process, handle, target_process, &out, 0, win32::FALSE,
          win32::DUPLICATE_SAME_ACCESS | win32::DUPLICATE_CLOSE_SOURCE)) {
    return static_cast<int64_t>(reinterpret_cast<intptr_t>(out));
  }
  const win32::DWORD error = win32::GetLastError();
  // Access denied is fatal only for a trusted target that is not terminating. Any other error
  // returns -1 for an untrusted target or an invalid handle, and is fatal otherwise. For example,
  // a trusted target with ERROR_INVALID_HANDLE gives -1.
  if (error == win32::ERROR_ACCESS_DENIED) {
    if (base::win::GetLastNtStatus() == kStatusProcessIsTerminating ||
        untrusted) {
      return -1;
    }
  } else if (untrusted || error == win32::ERROR_INVALID_HANDLE) {
    return -1;
  }
  LOG(FATAL) << "DuplicateHandle failed from "
             << static_cast<const void*>(source_process) << " to "
             << static_cast<const void*>(target_process) << " for handle "
             << static_cast<const void*>(handle) << ": error " << error;
  // Not reached after LOG(FATAL); it keeps every path returning a value.
  return -1;
}

PlatformHandleInTransit::PlatformHandleInTransit(PlatformHandle handle)
    : local_(std::move(handle)) {}

PlatformHandleInTransit::PlatformHandleInTransit(
    PlatformHandleInTransit&& other)
    : remote_value_(std::exchange(other.remote_value_, -1)),
      local_(std::move(other.local_)), owner_(std::move(other.owner_)) {}

PlatformHandleInTransit&
PlatformHandleInTransit::operator=(PlatformHandleInTransit&& other) {
  if (this != &other) {
    // The old remote copy and local handle are closed before the moved-in ones replace them.
    CloseRemote();
    remote_value_ = std::exchange(other.remote_value_, -1);
    local_ = std::move(other.local_);
    owner_ = std::move(other.owner_);
  }
  return *this;
}

PlatformHandleInTransit::~PlatformHandleInTransit() { CloseRemote(); }

void PlatformHandleInTransit::CloseRemote() {
  if (owner_.IsValid() && remote_value_ != -1) {
    // Closing inside the owner: duplicate out of it with no target.
    win32::DuplicateHandle(
        owner_.Handle(),
        reinterpret_cast<win32::HANDLE>(static_cast<intptr_t>(remote_value_)),
        nullptr, nullptr, 0, win32::FALSE, win32::DUPLICATE_CLOSE_SOURCE);
  }
  // With the value at -1 and owner_ closed, a second call closes nothing remote.
  remote_value_ = -1;
  owner_.Close();
  local_.Close();
}

bool PlatformHandleInTransit::TransferToProcess(base::Process target,
                                                bool untrusted) {
  // If duplication fails, local_ is already empty and the source handle is closed, so the wrapper
  // holds nothing.
  const win32::HANDLE handle = local_.Take();
  remote_value_ = DuplicateHandleToProcess(handle, win32::GetCurrentProcess(),
                                           target.Handle(), untrusted);
  if (remote_value_ == -1) return false;
  owner_ = std::move(target);
  return true;
}

// Placed handles travel as their value in the target and others as their local value. Both are cut
// to the low 32 bits, which the reader widens back.
uint32_t PlatformHandleInTransit::WireValue() const {
  const int64_t value =
      remote_value_ != -1
          ? remote_value_
          : static_cast<int64_t>(reinterpret_cast<intptr_t>(local_.value()));
  return static_cast<uint32_t>(value);
}

// Leaves the remote copy open in the target and does not touch local_.
void PlatformHandleInTransit::Disown() {
  remote_value_ = -1;
  owner_.Close();
}

void RoutingHandleHolder::Reset() {
  // A zero handle means nothing is held. exchange zeroes the field before Close, so the holder is
  // empty afterward.
  if (!handle_) return;
  const ZavikApi* api = GetZavikApi();
  api->table->Close(api, std::exchange(handle_, 0), 0, nullptr);
}

}  // namespace zavik::driver
