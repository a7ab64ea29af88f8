#include "base/process/environment_block.h"

#include <algorithm>

#include "base/check.h"
#include "win32/kernel32/environment.h"

namespace base {

namespace {

char16_t FoldCase(char16_t c) {
  return (c >= u'A' && c <= u'Z') ? static_cast<char16_t>(c - u'A' + u'a') : c;
}

}  // namespace

bool EnvironmentNameLess::operator()(std::u16string_view a,
                                     std::u16string_view b) const {
  return std::lexicographical_compare(
      a.begin(), a.end(), b.begin(), b.end(),
      [](char16_t x, char16_t y) { return FoldCase(x) < FoldCase(y); });
}

std::u16string GetEnvironmentBlock() {
  char16_t* strings = win32::GetEnvironmentStringsW();
  if (!strings) return std::u16string();
  const char16_t* end = strings;
  while (*end) end += std::char_traits<char16_t>::length(end) + 1;
  // Every entry with its terminator, and the final terminator.
  std::u16string block(strings, static_cast<size_t>(end - strings) + 1);
  win32::FreeEnvironmentStringsW(strings);
  return block;
}

std::u16string AlterEnvironment(std::u16string_view block,
                                const EnvironmentMap& changes) {
  std::u16string result;
  size_t position = 0;
  while (position < block.size() && block[position] != 0) {
    size_t end = block.find(u'\0', position);
    if (end == std::u16string_view::npos) end = block.size();
    const std::u16string_view entry = block.substr(position, end - position);
    // A per-drive directory entry ("=C:=C:\dir") has an empty name.
    const std::u16string_view name = entry.substr(0, entry.find(u'='));
    if (changes.find(name) == changes.end()) {
      result.append(entry);
      result.push_back(0);
    }
    position = end + 1;
  }
  for (const auto& [name, value] : changes) {
    CHECK(name.find(u'\0') == std::u16string::npos);
    CHECK(value.find(u'\0') == std::u16string::npos);
    // A name holding "=" cannot be written: its entry would read as the
    // variable named by the text before the "=" (and one beginning with "="
    // as a per-drive directory). Such a change is left out.
    if (value.empty() || name.find(u'=') != std::u16string::npos) continue;
    result.append(name);
    result.push_back(u'=');
    result.append(value);
    result.push_back(0);
  }
  result.push_back(0);
  return result;
}

}  // namespace base
