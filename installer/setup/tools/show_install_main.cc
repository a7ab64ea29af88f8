// Shows what the set-up installed on this machine (the machine root in
// $WIN32_MACHINE_ROOT, or the default one), read through the platform calls
// as the set-up itself reads it: for each level, the files under the
// installation directory and the values of the product state key and of the
// uninstall entry, with their sub-keys.
//
//   show_install [--user-level | --system-level] [--installed-version]
//
// --installed-version prints only the version in the product state key
// ("pv") of the chosen level (user level by default), or nothing. The exit
// code is 0 when something is installed at a level shown, else 1.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "base/command_line.h"
#include "base/files/file_enumerator.h"
#include "base/files/file_path.h"
#include "base/files/file_util.h"
#include "base/strings/string_number_conversions.h"
#include "base/strings/utf_string_conversions.h"
#include "base/win/registry.h"
#include "installer/product/install_details.h"
#include "installer/util/install_paths.h"
#include "win32/advapi32/registry.h"

namespace {

using base::FilePath;

std::string Utf8(std::u16string_view text) { return base::UTF16ToUTF8(text); }

// The data of a value as one line of text.
std::string FormatValue(win32::DWORD type, const char16_t* data,
                        win32::DWORD size) {
  const auto* bytes = reinterpret_cast<const uint8_t*>(data);
  switch (type) {
  case win32::REG_SZ:
  case win32::REG_EXPAND_SZ: {
    std::u16string text(data, size / 2);
    while (!text.empty() && text.back() == u'\0') text.pop_back();
    return "\"" + Utf8(text) + "\"";
  }
  case win32::REG_MULTI_SZ: {
    std::u16string text(data, size / 2);
    std::string out = "[";
    size_t start = 0;
    while (start < text.size() && text[start] != u'\0') {
      size_t end = text.find(u'\0', start);
      if (end == std::u16string::npos) end = text.size();
      if (out.size() > 1) out += ", ";
      out += "\"" + Utf8(text.substr(start, end - start)) + "\"";
      start = end + 1;
    }
    return out + "]";
  }
  case win32::REG_DWORD:
    if (size == 4) {
      uint32_t value = bytes[0] | bytes[1] << 8 | bytes[2] << 16 |
                       static_cast<uint32_t>(bytes[3]) << 24;
      return "dword " + base::UintToString(value);
    }
    break;
  case win32::REG_QWORD:
    if (size == 8) {
      uint64_t value = 0;
      for (int i = 7; i >= 0; --i) value = value << 8 | bytes[i];
      return "qword " + base::Uint64ToString(value);
    }
    break;
  }
  return "type " + base::UintToString(type) + ", " +
         base::UintToString(size) + " bytes: " + base::HexEncode(bytes, size);
}

// Prints the values of |root|\|path| and of its sub-keys, sorted by name.
// False when the key does not exist.
bool PrintKey(win32::HKEY root, const std::u16string& path,
              const std::string& indent) {
  base::win::RegistryKey key;
  if (key.Open(root, path.c_str(), win32::KEY_READ | win32::KEY_WOW64_32KEY) !=
      0) {
    return false;
  }
  std::vector<std::pair<std::string, std::string>> values;
  for (base::win::RegistryValueIterator it(root, path.c_str(),
                                           win32::KEY_WOW64_32KEY);
       it.Valid(); ++it) {
    const std::string name = *it.Name() ? Utf8(it.Name()) : "(default)";
    values.emplace_back(name,
                        FormatValue(it.Type(), it.Value(), it.ValueSize()));
  }
  std::sort(values.begin(), values.end());
  for (const auto& [name, text] : values) {
    printf("%s%s = %s\n", indent.c_str(), name.c_str(), text.c_str());
  }
  std::vector<std::u16string> subkeys;
  for (base::win::RegistryKeyIterator it(root, path.c_str(),
                                         win32::KEY_WOW64_32KEY);
       it.Valid(); ++it) {
    subkeys.push_back(it.Name());
  }
  std::sort(subkeys.begin(), subkeys.end());
  for (const std::u16string& subkey : subkeys) {
    printf("%s[%s]\n", indent.c_str(), Utf8(subkey).c_str());
    PrintKey(root, path + u"\\" + subkey, indent + "  ");
  }
  return true;
}

// Prints the files under |target| with their sizes, sorted by path. False
// when the directory does not exist.
bool PrintFiles(const FilePath& target) {
  if (!base::DirectoryExists(target)) return false;
  std::vector<std::pair<std::u16string, int64_t>> files;
  base::FileEnumerator it(target, /*recursive=*/true,
                          base::FileEnumerator::TYPE_FILES);
  for (FilePath path = it.Next(); !path.empty(); path = it.Next()) {
    const std::u16string& full = path.value();
    files.emplace_back(full.substr(target.value().size() + 1),
                       it.GetInfo().GetSize());
  }
  std::sort(files.begin(), files.end());
  for (const auto& [name, size] : files) {
    printf("  %s  (%lld bytes)\n", Utf8(name).c_str(),
           static_cast<long long>(size));
  }
  if (files.empty()) printf("  (no files)\n");
  return true;
}

std::u16string ReadVersion(win32::HKEY root) {
  base::win::RegistryKey key;
  std::u16string version;
  if (key.Open(root, installer::GetProductStateKeyPath().c_str(),
               win32::KEY_QUERY_VALUE | win32::KEY_WOW64_32KEY) != 0 ||
      key.ReadValue(u"pv", &version) != 0) {
    return std::u16string();
  }
  return version;
}

bool ShowLevel(bool system_level) {
  installer::SetProcessInstallDetails(
      installer::MakeInstallDetails(base::CommandLine(), system_level));
  const win32::HKEY root =
      system_level ? win32::HKEY_LOCAL_MACHINE : win32::HKEY_CURRENT_USER;
  const char* root_name =
      system_level ? "HKEY_LOCAL_MACHINE" : "HKEY_CURRENT_USER";
  FilePath target = installer::GetInstalledDirectory(system_level);
  if (target.empty()) {
    target = installer::GetDefaultInstallDirectory(system_level);
  }

  printf("== %s level\n", system_level ? "Machine" : "User");
  printf("Files under %s:\n", Utf8(target.value()).c_str());
  bool found = PrintFiles(target);
  if (!found) printf("  (not there)\n");

  const std::u16string state_key = installer::GetProductStateKeyPath();
  printf("Product state %s\\%s (32-bit view):\n", root_name,
         Utf8(state_key).c_str());
  if (PrintKey(root, state_key, "  ")) {
    found = true;
  } else {
    printf("  (no key)\n");
  }

  const std::u16string uninstall_key = installer::GetUninstallKeyPath();
  printf("Uninstall entry %s\\%s (32-bit view):\n", root_name,
         Utf8(uninstall_key).c_str());
  if (PrintKey(root, uninstall_key, "  ")) {
    found = true;
  } else {
    printf("  (no key)\n");
  }
  return found;
}

}  // namespace

int main() {
  base::CommandLine::Init(0, nullptr);
  const base::CommandLine& command_line =
      *base::CommandLine::ForCurrentProcess();
  const bool only_user = command_line.HasSwitch("user-level");
  const bool only_system = command_line.HasSwitch("system-level");

  if (command_line.HasSwitch("installed-version")) {
    installer::SetProcessInstallDetails(
        installer::MakeInstallDetails(base::CommandLine(), only_system));
    const std::u16string version = ReadVersion(
        only_system ? win32::HKEY_LOCAL_MACHINE : win32::HKEY_CURRENT_USER);
    if (!version.empty()) printf("%s\n", Utf8(version).c_str());
    return version.empty() ? 1 : 0;
  }

  bool found = false;
  if (!only_system) found |= ShowLevel(/*system_level=*/false);
  if (!only_user) {
    if (!only_system) printf("\n");
    found |= ShowLevel(/*system_level=*/true);
  }
  return found ? 0 : 1;
}
