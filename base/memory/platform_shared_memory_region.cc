/*
 * Creates and manages anonymous Windows file-mapping sections behind PlatformSharedMemoryRegion.
 * Create validates the size, rounds it up to whole section units and has CreateSection build the
 * section under an empty DACL, optionally retrying when commit memory runs out. It then duplicates
 * the handle down to kSectionAccess, closes the original and stamps the region with a new token.
 * Duplicate, ConvertToReadOnly and ConvertToUnsafe enforce the mode rules with CHECK, and MapAt
 * checks the range and alignment before delegating to a SharedMemoryMapper. Every failure of
 * Create leaves its reason in a crash key.
 */
#include "base/memory/platform_shared_memory_region.h"

#include <string>
#include <string_view>
#include <utility>

#include "base/check.h"
#include "base/debug/crash_logging.h"
#include "base/feature_list.h"
#include "base/memory/shared_memory_mapper.h"
#include "base/system/sys_info.h"
#include "base/threading/platform_thread.h"
#include "base/time/time.h"
#include "corvane/out_of_memory.h"
#include "win32/advapi32/access_rights.h"
#include "win32/advapi32/acl.h"
#include "win32/errors.h"
#include "win32/kernel32/file_mapping.h"
#include "win32/kernel32/handles.h"
#include "win32/kernel32/last_error.h"
#include "win32/advapi32/security_descriptor.h"

namespace base {

namespace {

// When commit memory runs out, a process registered for that may be ended
// to make room, and creation tried again.
constinit Feature
    kRetryCreateFileMappingOnCommitLimit("RetryCreateFileMappingOnCommitLimit",
                                         FEATURE_DISABLED_BY_DEFAULT);
// Up to 25 attempts after the first, each preceded by a 50 ms sleep, so at most 1250 ms is spent
// sleeping.
constexpr int kCommitLimitRetries = 25;

// What a holder of a region needs of the section, and nothing more: in
// particular not WRITE_DAC, so it cannot open the section to others.
constexpr win32::DWORD kSectionAccess =
    win32::READ_CONTROL | win32::SECTION_MAP_READ | win32::SECTION_MAP_WRITE |
    win32::SECTION_QUERY;
// Omits SECTION_MAP_WRITE, so a handle duplicated with these rights cannot map the section for
// writing.
constexpr win32::DWORD kReadOnlySectionAccess =
    win32::READ_CONTROL | win32::SECTION_MAP_READ | win32::SECTION_QUERY;

// Stores |reason|, or "reason|error" in decimal when an error is given; the tests expect
// "create-file-mapping|8" for ERROR_NOT_ENOUGH_MEMORY. The key is allocated once, on the first
// failure, and each later failure overwrites it.
void RecordCreationFailure(std::string_view reason,
                           win32::DWORD error = win32::ERROR_SUCCESS) {
  static debug::CrashKey* const key = debug::AllocateCrashKey(
      "SharedMemoryRegionCreationFailure", debug::CrashKeySize::Size32);
  std::string value(reason);
  if (error != win32::ERROR_SUCCESS) {
    value += '|';
    value += std::to_string(error);
  }
  debug::SetCrashKeyValue(key, value);
}

// Returns the new section handle, or null with the reason recorded; its last error is still the
// one left by the creation call.
win32::HANDLE CreateSection(size_t rounded_size) {
  // An empty DACL grants nobody access by name or by security: the section
  // is reached only through handles that this process hands out.
  alignas(win32::ACL) uint8_t acl_bytes[sizeof(win32::ACL)];
  // The buffer is exactly one ACL header with room for no entries, so the initialized ACL is
  // empty.
  auto* acl = reinterpret_cast<win32::ACL*>(acl_bytes);
  if (!win32::InitializeAcl(acl, sizeof(acl_bytes), win32::ACL_REVISION)) {
    RecordCreationFailure("init-acl", win32::GetLastError());
    return nullptr;
  }
  win32::SECURITY_DESCRIPTOR descriptor;
  if (!win32::InitializeSecurityDescriptor(
          &descriptor, win32::SECURITY_DESCRIPTOR_REVISION)) {
    RecordCreationFailure("init-security-desc", win32::GetLastError());
    return nullptr;
  }
  // TRUE marks the DACL as present; a present but empty DACL denies everyone, unlike an absent
  // one, which would grant all access.
  if (!win32::SetSecurityDescriptorDacl(&descriptor, win32::TRUE, acl,
                                        win32::FALSE)) {
    RecordCreationFailure("set-security-desc", win32::GetLastError());
    return nullptr;
  }
  // FALSE for inheritance keeps the handle out of child processes.
  win32::SECURITY_ATTRIBUTES attributes = {sizeof(attributes), &descriptor,
                                           win32::FALSE};
  // Reused by the retries with the same attributes. INVALID_HANDLE_VALUE backs the section with
  // the paging file, a null name leaves it anonymous, and the high size word stays 0 because
  // rounded_size never exceeds kMaximumSize.
  const auto create = [&] {
    return win32::CreateFileMappingW(
        win32::INVALID_HANDLE_VALUE, &attributes, win32::PAGE_READWRITE, 0,
        static_cast<win32::DWORD>(rounded_size), nullptr);
  };
  win32::HANDLE section = create();
  // Retries only for the commit limit and only with the feature on; any other error goes straight
  // to the failure record.
  if (!section && win32::GetLastError() == win32::ERROR_COMMITMENT_LIMIT &&
      FeatureList::IsEnabled(kRetryCreateFileMappingOnCommitLimit)) {
    for (int attempt = 0; attempt < kCommitLimitRetries; ++attempt) {
      corvane::TerminateRegisteredProcess();
      PlatformThread::Sleep(Milliseconds(50));
      section = create();
      // Stops on success or on any other error, so a different error on a later attempt is the one
      // recorded.
      if (section || win32::GetLastError() != win32::ERROR_COMMITMENT_LIMIT) {
        break;
      }
    }
  }
  if (!section) {
    RecordCreationFailure("create-file-mapping", win32::GetLastError());
  }
  return section;
}

}  // namespace

// static
PlatformSharedMemoryRegion PlatformSharedMemoryRegion::Create(Mode mode,
                                                              size_t size) {
  // Checked before rounding: zero would round to zero, and above kMaximumSize the rounded size
  // would no longer fit the 32-bit size passed to the section.
  if (size == 0) {
    RecordCreationFailure("size-zero");
    return {};
  }
  if (size > kMaximumSize) {
    RecordCreationFailure("size-too-large");
    return {};
  }
  // Rounds up to the next unit: 1 becomes 65536, 65536 stays, 65537 becomes 131072. kMaximumSize
  // is itself a multiple, so it is unchanged.
  const size_t rounded_size =
      (size + kSectionUnit - 1) / kSectionUnit * kSectionUnit;
  // Comes after the size checks, so a read-only request with a bad size returns the empty region
  // instead of stopping.
  CHECK(mode != Mode::kReadOnly);

  win32::HANDLE section = CreateSection(rounded_size);
  if (!section) return {};
  // An anonymous section is always new; anything else is not ours alone.
  const win32::DWORD creation_error = win32::GetLastError();

  win32::HANDLE duplicate = nullptr;
  const win32::HANDLE process = win32::GetCurrentProcess();
  // The duplicate drops every right not in kSectionAccess; the original, fully privileged handle
  // is closed next whether or not this succeeded, so no path leaks it.
  const bool duplicated = win32::DuplicateHandle(
      process, section, process, &duplicate, kSectionAccess, win32::FALSE, 0);
  // Captured before CloseHandle, which may change the last error.
  const win32::DWORD duplicate_error = win32::GetLastError();
  win32::CloseHandle(section);
  if (!duplicated) {
    RecordCreationFailure("duplicate-handle", duplicate_error);
    return {};
  }
  // Owning the duplicate from here means the already-exists return below closes it.
  win::ScopedHandle handle(duplicate);
  if (creation_error == win32::ERROR_ALREADY_EXISTS) {
    RecordCreationFailure("already-exists");
    return {};
  }
  // The region records the requested size, not the rounded one, and gets a new token, so separate
  // sections never share an identifier.
  return PlatformSharedMemoryRegion(std::move(handle), mode, size,
                                    UnguessableToken::Create());
}

PlatformSharedMemoryRegion::PlatformSharedMemoryRegion() = default;

PlatformSharedMemoryRegion::PlatformSharedMemoryRegion(
    win::ScopedHandle handle, Mode mode, size_t size,
    const UnguessableToken& guid)
    : handle_(std::move(handle)), mode_(mode), size_(size), guid_(guid) {}

PlatformSharedMemoryRegion::PlatformSharedMemoryRegion(
    PlatformSharedMemoryRegion&&) = default;
PlatformSharedMemoryRegion&
PlatformSharedMemoryRegion::operator=(PlatformSharedMemoryRegion&&) = default;
PlatformSharedMemoryRegion::~PlatformSharedMemoryRegion() = default;

// Leaves mode, size and identifier untouched; only IsValid changes, as the handle is moved out.
win::ScopedHandle PlatformSharedMemoryRegion::PassPlatformHandle() {
  return std::move(handle_);
}

PlatformSharedMemoryRegion PlatformSharedMemoryRegion::Duplicate() const {
  // An invalid region returns empty before the mode check, so an empty region never stops the
  // process.
  if (!IsValid()) return {};
  CHECK(mode_ != Mode::kWritable);
  win32::HANDLE duplicate = nullptr;
  const win32::HANDLE process = win32::GetCurrentProcess();
  // With DUPLICATE_SAME_ACCESS the 0 desired access is ignored and the copy keeps the original's
  // rights; it also keeps the mode, size and identifier.
  if (!win32::DuplicateHandle(process, handle_.Get(), process, &duplicate, 0,
                              win32::FALSE, win32::DUPLICATE_SAME_ACCESS)) {
    return {};
  }
  return PlatformSharedMemoryRegion(win::ScopedHandle(duplicate), mode_, size_,
                                    guid_);
}

bool PlatformSharedMemoryRegion::ConvertToReadOnly() {
  if (!IsValid()) return false;
  CHECK(mode_ == Mode::kWritable);
  win32::HANDLE read_only = nullptr;
  const win32::HANDLE process = win32::GetCurrentProcess();
  // On failure the function returns before touching handle_ or mode_, so the region stays
  // writable.
  if (!win32::DuplicateHandle(process, handle_.Get(), process, &read_only,
                              kReadOnlySectionAccess, win32::FALSE, 0)) {
    return false;
  }
  // Mode changes only after the handle is replaced, so a read-only mode always goes with a handle
  // lacking map-write rights.
  handle_.Set(read_only);
  mode_ = Mode::kReadOnly;
  return true;
}

void PlatformSharedMemoryRegion::ConvertToUnsafe() {
  if (!IsValid()) return;
  CHECK(mode_ == Mode::kWritable);
  // Only the mode changes; the handle keeps its write rights.
  mode_ = Mode::kUnsafe;
}

std::optional<std::span<uint8_t>>
PlatformSharedMemoryRegion::MapAt(uint64_t offset, size_t size,
                                  SharedMemoryMapper* mapper) const {
  if (!IsValid() || size == 0) return std::nullopt;
  // Comparing |offset| with size_ first keeps size_ - offset from wrapping; with size_ 100 and
  // offset 40, a size of 60 fits and 61 is refused.
  if (offset > size_ || size > size_ - offset) return std::nullopt;
  if (offset % SysInfo::GetAllocationGranularity() != 0) return std::nullopt;
  if (!mapper) mapper = GetDefaultSharedMemoryMapper();
  std::optional<std::span<uint8_t>> view =
      mapper->Map(handle_.Get(), mode_ != Mode::kReadOnly, offset, size);
  if (view && view->size() < size) {
    // The platform could not say how much it mapped: not enough to use.
    mapper->Unmap(*view);
    return std::nullopt;
  }
  return view;
}

}  // namespace base
