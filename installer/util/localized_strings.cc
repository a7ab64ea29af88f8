/*
 * Looks up translated messages in the program's string table. A message's id plus the selected
 * translation's offset picks one string in a block of 16 length-prefixed strings. A missing or
 * malformed entry ends the process, and the log line names the id, the reason and the language.
 * GetLocalizedString and GetLocalizedStringF read the compiled table through the process's
 * language selector, while LoadLocalizedString accepts any table, so tests can supply their own.
 * The licence-page helpers build a res: URL into the running module and percent-escape it.
 */
#include "installer/util/localized_strings.h"

#include <cstdint>
#include <span>

#include "base/check.h"
#include "base/logging.h"
#include "base/strings/string_replace.h"
#include "base/strings/string_util.h"
#include "base/strings/utf_string_conversions.h"
#include "installer/product/install_details.h"
#include "installer/util/language_selector.h"
#include "installer/util/string_table.h"
#include "win32/kernel32/last_error.h"
#include "win32/kernel32/module.h"

namespace installer {

namespace {

// Each block of the table holds 16 strings, so id 1603 lives in block 1603 / 16 + 1 = 101 as that
// block's string 1603 % 16 = 3.
constexpr uint32_t kStringsPerBlock = 16;

// Messages whose id an install mode may replace with its own; the one mode
// of this product keeps every id.
constexpr int kModeSpecificMessages[] = {
    kMessageAppsFolderName, kMessageFirewallRuleDescription,
    kMessageFirewallRuleName, kMessageProductName};

// The last error is read first because the calls that follow may change it. The tag is cut to at
// most 15 units, and the trap after LOG(FATAL) keeps the function from returning.
[[noreturn]] void StringNotFound(int id, std::u16string_view why) {
  const win32::DWORD last_error = win32::GetLastError();
  std::u16string tag = GetLanguageSelected();
  tag.resize(std::min<size_t>(tag.size(), 15));
  LOG(FATAL) << "Missing string " << id << " (" << base::WideToUTF8(why)
             << ", last error " << last_error << ", language "
             << base::WideToUTF8(tag) << ")";
  __builtin_trap();
}

// Characters that cannot stand in a URL as they are.
bool IsUnsafeUrlCharacter(char16_t c) {
  return c <= 0x20 || c >= 0x7F || c == u'"' || c == u'<' || c == u'>' ||
         c == u'%' || c == u'{' || c == u'}' || c == u'|' || c == u'^' ||
         c == u'`' || c == u'[' || c == u']';
}

// Copies each safe unit as it is and writes every other unit as %XX escapes of its UTF-8 bytes in
// upper-case hex. A space becomes "%20", so a module path containing spaces yields a URL without
// any.
std::u16string EscapeUnsafe(std::u16string_view url) {
  static constexpr char16_t kHex[] = u"0123456789ABCDEF";
  std::u16string escaped;
  for (char16_t c : url) {
    if (!IsUnsafeUrlCharacter(c)) {
      escaped.push_back(c);
      continue;
    }
    // Non-ASCII units go as the percent-escapes of their UTF-8 bytes.
    const std::string utf8 = base::WideToUTF8(std::u16string_view(&c, 1));
    for (unsigned char byte : utf8) {
      escaped.push_back(u'%');
      escaped.push_back(kHex[byte >> 4]);
      escaped.push_back(kHex[byte & 0xF]);
    }
  }
  return escaped;
}

}  // namespace

// Returns base_id in every case, because a listed id matches itself and is returned unchanged.
int ModeSpecificMessageId(int base_id) {
  for (int id : kModeSpecificMessages) {
    if (id == base_id) return id;
  }
  return base_id;
}

std::u16string LoadLocalizedString(const StringTableSource& table, int base_id,
                                   int offset) {
  int id = 0;
  // Adding the offset can overflow int, as 0x7FFFFFF0 + 16 does. That case and any negative sum
  // stop the process under the base id, since no valid id exists to report.
  if (__builtin_add_overflow(ModeSpecificMessageId(base_id), offset, &id) ||
      id < 0) {
    StringNotFound(base_id, u"id out of range");
  }
  const uint32_t unsigned_id = static_cast<uint32_t>(id);
  const std::span<const char16_t> block =
      table.FindBlock(unsigned_id / kStringsPerBlock + 1);
  if (block.empty()) StringNotFound(id, u"no block");

  size_t position = 0;
  // Each string is one length unit followed by that many text units, so skipping a string moves
  // past 1 + its length. Every step checks the position first, so a short block is never read past
  // its end.
  for (uint32_t skip = unsigned_id % kStringsPerBlock; skip > 0; --skip) {
    if (position >= block.size()) StringNotFound(id, u"block too short");
    position += 1 + block[position];
  }
  if (position >= block.size()) StringNotFound(id, u"block too short");
  const size_t length = block[position];
  ++position;
  if (length > block.size() - position) StringNotFound(id, u"block too short");
  return std::u16string(block.data() + position, length);
}

std::u16string GetLocalizedString(int base_id) {
  return LoadLocalizedString(CompiledStringTable(), base_id,
                             GetLanguageSelector().offset());
}

std::u16string
GetLocalizedStringF(int base_id,
                    const std::vector<std::u16string>& replacements) {
  // Placeholders "$1", "$2" and onwards take the replacements in order; their offsets are not
  // asked for.
  return base::ReplaceStringPlaceholders(GetLocalizedString(base_id),
                                         replacements, nullptr);
}

std::u16string GetLanguageSelected() {
  return GetLanguageSelector().selected_translation();
}

std::u16string LicencePageResourceName(std::u16string_view tag,
                                       bool module_has_page) {
  // When the module has no page of its own, the fixed fallback name is returned whatever the tag.
  if (!module_has_page) return u"IDR_OEMPG_EN.HTML";
  std::u16string name = u"IDR_OEMPG_";
  // For example, "es-419" gives "IDR_OEMPG_ES_419.HTML"; only ASCII letters change case.
  for (char16_t c : tag)
    name.push_back(c == u'-' ? u'_' : base::ToUpperASCII(c));
  name += u".HTML";
  return name;
}

std::u16string GetLocalizedEulaResource() {
  char16_t path[win32::MAX_PATH];
  // A return of 0 is a failure, and one equal to MAX_PATH means the path was cut short, so both
  // cases yield the empty string.
  const win32::DWORD length =
      win32::GetModuleFileNameW(nullptr, path, win32::MAX_PATH);
  if (length == 0 || length >= win32::MAX_PATH) return std::u16string();
  // The program carries no licence pages of its own yet, so every
  // translation names the fallback page.
  const std::u16string url = u"res://" + std::u16string(path, length) +
                             u"/#23/" +
                             LicencePageResourceName(GetLanguageSelected(),
                                                     /*module_has_page=*/false);
  return EscapeUnsafe(url);
}

}  // namespace installer
