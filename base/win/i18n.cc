/*
 * Fetches the thread's preferred UI language names in two platform calls, first for the buffer
 * size and then for the NUL-separated names, and appends each non-empty name to the caller's
 * vector.
 */
#include "base/win/i18n.h"

#include "base/strings/string_split.h"
#include "win32/kernel32/system_info.h"

namespace base::win::i18n {

bool GetPreferredUILanguageList(std::vector<std::u16string>* languages) {
  constexpr uint32_t kFlags = win32::MUI_LANGUAGE_NAME |
                              win32::MUI_MERGE_SYSTEM_FALLBACK |
                              win32::MUI_MERGE_USER_FALLBACK;
  win32::ULONG count = 0;
  win32::ULONG size = 0;
  // With no buffer the call only reports the size needed, in UTF-16 units.
  if (!win32::GetThreadPreferredUILanguages(kFlags, &count, nullptr, &size) ||
      size == 0) {
    return false;
  }
  std::u16string buffer(size, u'\0');
  if (!win32::GetThreadPreferredUILanguages(kFlags, &count, buffer.data(),
                                            &size) ||
      count == 0) {
    return false;
  }
  // The names end with an extra NUL: drop it, then split at the others.
  buffer.resize(size > 0 ? size - 1 : 0);
  // Whitespace is kept, so a name like " x " comes back as given.
  for (std::u16string_view name :
       SplitStringPiece(buffer, std::u16string_view(u"\0", 1),
                        WhitespaceHandling::kKeepWhitespace,
                        SplitResult::kSplitWantNonEmpty)) {
    languages->emplace_back(name);
  }
  return true;
}

}  // namespace base::win::i18n
