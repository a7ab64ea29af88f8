// Test helpers that change the built-in module table for one scope, to reach
// the paths where a system library or one of its functions is missing or
// behaves differently.
#ifndef WIN32_TEST_SCOPED_MODULE_OVERRIDE_H_
#define WIN32_TEST_SCOPED_MODULE_OVERRIDE_H_

#include <string>
#include <string_view>

#include "win32/kernel32/module.h"

namespace win32::test {

// Makes a built-in module, or one export of it, impossible to find.
class ScopedHiddenModule {
 public:
  explicit ScopedHiddenModule(std::u16string_view module);
  ScopedHiddenModule(std::u16string_view module, std::string_view export_name);
  ScopedHiddenModule(const ScopedHiddenModule&) = delete;
  ScopedHiddenModule& operator=(const ScopedHiddenModule&) = delete;
  ~ScopedHiddenModule();

 private:
  std::u16string module_;
  std::string export_name_;  // empty: the whole module
};

// Makes |export_name| of |module| resolve to |function|, adding the module
// when it does not exist; the previous state comes back afterwards.
class ScopedExportOverride {
 public:
  ScopedExportOverride(std::u16string_view module, std::string_view export_name,
                       FARPROC function);
  ScopedExportOverride(const ScopedExportOverride&) = delete;
  ScopedExportOverride& operator=(const ScopedExportOverride&) = delete;
  ~ScopedExportOverride();

 private:
  std::u16string module_;
  std::string export_name_;
  bool module_existed_ = false;
  FARPROC previous_ = nullptr;
};

}  // namespace win32::test

#endif  // WIN32_TEST_SCOPED_MODULE_OVERRIDE_H_
