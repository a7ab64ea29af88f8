/*
 * Looks at whether the file text is an address such as "ms-settings:display". A path or executable
 * is copied into a SHELLEXECUTEINFOW and started through ShellExecuteExW. An address starts
 * nothing and is only appended, under one mutex, to a process-wide journal that ShellOpenJournal
 * copies out and ClearShellOpenJournal empties.
 */
#include "win32/shell32/shell_execute_url.h"

#include <cstdint>
#include <mutex>

#include "win32/machine/fault_injection.h"
#include "win32/shell32/shell_execute.h"

namespace win32 {
namespace {

std::mutex& JournalLock() {
  static std::mutex lock;
  return lock;
}

std::vector<ShellOpenRecord>& Journal() {
  // Allocated once and never deleted, so the journal stays usable even while other statics are
  // being destroyed.
  static auto* journal = new std::vector<ShellOpenRecord>();
  return *journal;
}

HINSTANCE Code(uintptr_t code) { return reinterpret_cast<HINSTANCE>(code); }

// "scheme:" with a scheme of two or more letters, so that "C:\x" is a path.
bool IsAddress(std::u16string_view text) {
  const size_t colon = text.find(u':');
  if (colon == std::u16string_view::npos || colon < 2) return false;
  for (size_t i = 0; i < colon; ++i) {
    const char16_t c = text[i];
    // The first character must be a letter; digits, '+', '-' and '.' count only after it, so
    // "1a:x" is not an address.
    const bool ok = (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z') ||
                    (i > 0 && ((c >= u'0' && c <= u'9') || c == u'+' ||
                               c == u'-' || c == u'.'));
    if (!ok) return false;
  }
  return true;
}

}  // namespace

HINSTANCE ShellExecuteW(HWND window, LPCWSTR operation, LPCWSTR file,
                        LPCWSTR parameters, LPCWSTR directory, int show) {
  if (!file) return Code(2);  // SE_ERR_FNF
  // Checked before the address test, so an injected fault fails both addresses and paths.
  if (fault::Check("ShellExecuteW", file) != 0) return Code(31);
  if (!IsAddress(file)) {
    SHELLEXECUTEINFOW info = {};
    info.cbSize = sizeof(info);
    info.hwnd = window;
    info.lpVerb = operation;
    info.lpFile = file;
    info.lpParameters = parameters;
    info.lpDirectory = directory;
    info.nShow = show;
    // Only success or failure reaches the caller: any ShellExecuteExW error, a declined prompt
    // included, becomes 2.
    return ShellExecuteExW(&info) ? Code(42) : Code(2);
  }
  std::lock_guard<std::mutex> hold(JournalLock());
  // A null operation is recorded as an empty string.
  Journal().push_back({operation ? operation : u"", file});
  return Code(42);
}

std::vector<ShellOpenRecord> ShellOpenJournal() {
  std::lock_guard<std::mutex> hold(JournalLock());
  return Journal();
}

void ClearShellOpenJournal() {
  std::lock_guard<std::mutex> hold(JournalLock());
  Journal().clear();
}

}  // namespace win32
