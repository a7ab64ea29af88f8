// The extended start-up information of a process launch, with an
// attribute list that it owns.
#ifndef BASE_WIN_STARTUP_INFORMATION_H_
#define BASE_WIN_STARTUP_INFORMATION_H_

#include <cstddef>
#include <memory>

#include "win32/kernel32/process_api.h"

namespace base::win {

class StartupInformation {
 public:
  StartupInformation();
  StartupInformation(const StartupInformation&) = delete;
  StartupInformation& operator=(const StartupInformation&) = delete;
  ~StartupInformation();

  // Makes room for |attribute_count| attributes; false on failure.
  bool InitializeProcThreadAttributeList(win32::DWORD attribute_count);

  // Adds an attribute; |value| must stay alive until the launch.
  bool UpdateProcThreadAttribute(win32::DWORD_PTR attribute, void* value,
                                 size_t size);

  bool has_extended_startup_info() const {
    return startup_info_.lpAttributeList != nullptr;
  }
  win32::STARTUPINFOW* startup_info() { return &startup_info_.StartupInfo; }
  const win32::STARTUPINFOW* startup_info() const {
    return &startup_info_.StartupInfo;
  }

 private:
  std::unique_ptr<char[]> attribute_list_;
  win32::STARTUPINFOEXW startup_info_;
};

}  // namespace base::win

#endif  // BASE_WIN_STARTUP_INFORMATION_H_
