/*
 * Owns the extended start-up block of a process launch. The constructor zeroes it and records its
 * full size, InitializeProcThreadAttributeList allocates and attaches the attribute list once, and
 * UpdateProcThreadAttribute fills that list. The destructor releases the list before its buffer is
 * freed.
 */
#include "base/win/startup_information.h"

#include <cstring>
#include <utility>

namespace base::win {

StartupInformation::StartupInformation() {
  std::memset(&startup_info_, 0, sizeof(startup_info_));
  // Records the size of the whole extended block, not only its STARTUPINFOW part.
  startup_info_.StartupInfo.cb = sizeof(startup_info_);
}

StartupInformation::~StartupInformation() {
  if (startup_info_.lpAttributeList) {
    win32::DeleteProcThreadAttributeList(startup_info_.lpAttributeList);
  }
}

bool StartupInformation::InitializeProcThreadAttributeList(
    win32::DWORD attribute_count) {
  // A second call is refused, so an attached list is never replaced.
  if (startup_info_.lpAttributeList) return false;
  win32::SIZE_T size = 0;
  // Sizing: fails by design with the size needed.
  win32::InitializeProcThreadAttributeList(nullptr, attribute_count, 0, &size);
  if (size == 0) return false;
  auto buffer = std::make_unique<char[]>(size);
  auto* list =
      reinterpret_cast<win32::LPPROC_THREAD_ATTRIBUTE_LIST>(buffer.get());
  if (!win32::InitializeProcThreadAttributeList(list, attribute_count, 0,
                                                &size)) {
    return false;
  }
  // The buffer is kept and the list attached only after initialisation succeeded. On failure the
  // buffer is freed and the block stays without a list.
  attribute_list_ = std::move(buffer);
  startup_info_.lpAttributeList = list;
  return true;
}

bool StartupInformation::UpdateProcThreadAttribute(win32::DWORD_PTR attribute,
                                                   void* value, size_t size) {
  // Refused until a list is attached.
  if (!startup_info_.lpAttributeList) return false;
  return win32::UpdateProcThreadAttribute(startup_info_.lpAttributeList, 0,
                                          attribute, value, size, nullptr,
                                          nullptr) != 0;
}

}  // namespace base::win
