/*
 * Reads a file's version resource into a byte vector, checks it, and answers string lookups
 * against its string tables. CreateFileVersionInfoWin asks for the block's size, reads the block,
 * and hands the bytes to CreateFromVersionBlock. That function checks the root length, takes the
 * first translation pair, and requires a fixed-info record with the expected signature before it
 * builds the object. The object owns the bytes as a const vector, and fixed_file_info_ points into
 * them. Each named accessor goes through GetStringValue to GetValue, which tries four language and
 * code-page pairs in turn and copies out the first value found.
 */
#include "base/file_version_info_win.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <utility>

#include "base/files/file_path.h"
#include "base/threading/scoped_blocking_call.h"
#include "win32/kernel32/system_info.h"
#include "win32/version/version_resource.h"

namespace base {

namespace {

// The code page for the third and fourth lookups in GetValue, after the file's own code page has
// been tried.
constexpr uint16_t kWesternCodePage = 1252;
// A block node's header: length, value length and type, 16 bits each.
constexpr size_t kNodeHeaderBytes = 6;

// The sub-block path of a string value, cut to what a 260-unit buffer holds.
std::u16string StringSubBlock(uint16_t language, uint16_t code_page,
                              const char16_t* name) {
  // Eight hex digits plus the NUL. Each 16-bit value fills exactly four digits, so language 0x0409
  // with code page 1252 (0x04e4) gives "040904e4".
  char hex[9];
  std::snprintf(hex, sizeof(hex), "%04x%04x", language, code_page);
  std::u16string path = u"\\StringFileInfo\\";
  // Hex digits are ASCII, so a plain cast widens each one to UTF-16.
  for (const char* c = hex; *c; ++c) path.push_back(static_cast<char16_t>(*c));
  path += u"\\";
  path += name;
  // 259 units plus the NUL that c_str adds fill 260 units. A longer name is cut, and the lookup
  // then uses the cut path.
  constexpr size_t kMaxPathUnits = 260 - 1;
  if (path.size() > kMaxPathUnits) path.resize(kMaxPathUnits);
  return path;
}

}  // namespace

FileVersionInfoWin::FileVersionInfoWin(std::vector<uint8_t> data,
                                       uint16_t language, uint16_t code_page)
    : data_(std::move(data)), language_(language), code_page_(code_page) {
  void* fixed = nullptr;
  win32::UINT length = 0;
  // Queries the root on the bytes now held in data_, so fixed_file_info_ points into this object's
  // own buffer. CreateFromVersionBlock has already checked the record, so the pointer stays null
  // only if this query fails.
  if (win32::VerQueryValueW(data_.data(), u"\\", &fixed, &length)) {
    fixed_file_info_ = static_cast<const win32::VS_FIXEDFILEINFO*>(fixed);
  }
}

FileVersionInfoWin::~FileVersionInfoWin() = default;

// static
std::unique_ptr<FileVersionInfoWin>
FileVersionInfoWin::CreateFileVersionInfoWin(const FilePath& file_path) {
  // The size query and the read both touch the disk.
  ScopedBlockingCall blocking(FROM_HERE, BlockingType::kMayBlock);

  const std::u16string& path = file_path.value();
  // Set by the size query and passed back unchanged to GetFileVersionInfoW.
  win32::DWORD handle = 0;
  const win32::DWORD size =
      win32::GetFileVersionInfoSizeW(path.c_str(), &handle);
  // A size of 0 means the file has no version resource or the query failed.
  if (size == 0) return nullptr;

  // The buffer is exactly the reported size, so the root-length check below compares against what
  // was actually allocated.
  std::vector<uint8_t> data(size, 0);
  if (!win32::GetFileVersionInfoW(path.c_str(), handle, size, data.data())) {
    return nullptr;
  }
  return CreateFromVersionBlock(std::move(data));
}

// static
std::unique_ptr<FileVersionInfoWin>
FileVersionInfoWin::CreateFromVersionBlock(std::vector<uint8_t> data) {
  // Queries read as far as the block's root length says, so a root that
  // claims more than the buffer holds (a damaged file, or one that changed
  // between the two calls) is no version information.
  uint16_t root_length = 0;
  // The root length is the first 16 bits of the header. A buffer shorter than one header cannot be
  // read. memcpy avoids an unaligned read.
  if (data.size() < kNodeHeaderBytes) return nullptr;
  std::memcpy(&root_length, data.data(), sizeof(root_length));
  // For example, a 100-byte buffer whose root claims 120 bytes is refused. So is a root claiming 4
  // bytes, which is less than its own header.
  if (root_length < kNodeHeaderBytes || root_length > data.size()) {
    return nullptr;
  }

  void* translation = nullptr;
  win32::UINT translation_length = 0;
  // The translation value is a list of 16-bit language and code-page pairs, and its length is in
  // bytes. Fewer than 4 bytes cannot hold one pair, and only the first pair is used.
  if (!win32::VerQueryValueW(data.data(), u"\\VarFileInfo\\Translation",
                             &translation, &translation_length) ||
      translation == nullptr || translation_length < 2 * sizeof(uint16_t)) {
    return nullptr;
  }
  const uint16_t* pair = static_cast<const uint16_t*>(translation);
  const uint16_t language = pair[0];
  const uint16_t code_page = pair[1];

  // The block comes from a file on disk, so a missing or damaged fixed-info
  // record means the file has no usable version information, not a fault of
  // this program.
  void* fixed = nullptr;
  win32::UINT fixed_length = 0;
  if (!win32::VerQueryValueW(data.data(), u"\\", &fixed, &fixed_length) ||
      fixed == nullptr || fixed_length < sizeof(win32::VS_FIXEDFILEINFO) ||
      static_cast<const win32::VS_FIXEDFILEINFO*>(fixed)->dwSignature !=
          win32::VS_FFI_SIGNATURE) {
    return nullptr;
  }

  // The constructor is private, so std::make_unique cannot reach it.
  return std::unique_ptr<FileVersionInfoWin>(
      new FileVersionInfoWin(std::move(data), language, code_page));
}

bool FileVersionInfoWin::GetValue(const char16_t* name,
                                  std::u16string* value) const {
  // Read again on every call, so a change to the user's language affects the next lookup.
  const uint16_t user_language = win32::GetUserDefaultLangID();
  // When the file's language equals the user's, the second and fourth entries repeat the first and
  // third lookups. That only costs time.
  const std::pair<uint16_t, uint16_t> translations[] = {
      {language_, code_page_},
      {user_language, code_page_},
      {language_, kWesternCodePage},
      {user_language, kWesternCodePage},
  };
  for (const auto& [language, code_page] : translations) {
    const std::u16string sub_block = StringSubBlock(language, code_page, name);
    void* found = nullptr;
    win32::UINT length = 0;
    // For string values the length counts UTF-16 units, not bytes. A length of 0 counts as not
    // found, so an empty entry falls through to the next translation.
    if (win32::VerQueryValueW(data_.data(), sub_block.c_str(), &found,
                              &length) &&
        found != nullptr && length != 0) {
      // The length counts the terminating NUL, when the entry has one.
      std::u16string text(length, u'\0');
      std::memcpy(text.data(), found, length * sizeof(char16_t));
      // find returns npos when there is no NUL, and min then keeps the whole text. A length of 6
      // holding "1.2.3" and its NUL yields 5 units.
      text.resize(std::min<size_t>(text.find(u'\0'), text.size()));
      *value = std::move(text);
      return true;
    }
  }
  return false;
}

std::u16string FileVersionInfoWin::GetStringValue(const char16_t* name) const {
  std::u16string value;
  // The result of GetValue is ignored, so a missing name gives an empty string.
  GetValue(name, &value);
  return value;
}

// Each accessor passes a fixed key to GetStringValue and returns an empty string when no
// translation has it.
std::u16string FileVersionInfoWin::company_name() {
  return GetStringValue(u"CompanyName");
}
std::u16string FileVersionInfoWin::company_short_name() {
  return GetStringValue(u"CompanyShortName");
}
std::u16string FileVersionInfoWin::product_name() {
  return GetStringValue(u"ProductName");
}
std::u16string FileVersionInfoWin::product_short_name() {
  return GetStringValue(u"ProductShortName");
}
std::u16string FileVersionInfoWin::internal_name() {
  return GetStringValue(u"InternalName");
}
std::u16string FileVersionInfoWin::product_version() {
  return GetStringValue(u"ProductVersion");
}
std::u16string FileVersionInfoWin::special_build() {
  return GetStringValue(u"SpecialBuild");
}
std::u16string FileVersionInfoWin::original_filename() {
  return GetStringValue(u"OriginalFilename");
}
std::u16string FileVersionInfoWin::file_description() {
  return GetStringValue(u"FileDescription");
}
std::u16string FileVersionInfoWin::file_version() {
  return GetStringValue(u"FileVersion");
}

}  // namespace base
