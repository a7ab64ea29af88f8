/*
 * Turns directory trees and registry key trees into sorted lines of text, one per entry, so two
 * snapshots compare with == and SnapshotDifference can list their differences with set operations.
 * Files and registry values are read whole and shown in hex. Anything that cannot be opened or
 * read gets a line of its own, so a change in readability also shows.
 */
#include "installer/util/test/machine_snapshot.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <iterator>
#include <string_view>

#include "base/files/file_enumerator.h"
#include "base/files/file_util.h"
#include "base/strings/utf_string_conversions.h"
#include "win32/advapi32/registry.h"
#include "win32/errors.h"
#include "win32/kernel32/file_system.h"
#include "win32/kernel32/file_types.h"

namespace installer::test {

namespace {

std::string Hex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  text.reserve(bytes.size() * 2);
  // Each byte becomes two lowercase digits, high nibble first: bytes 0x0a 0xff give "0aff".
  for (unsigned char byte : bytes) {
    text += kDigits[byte >> 4];
    text += kDigits[byte & 15];
  }
  return text;
}

std::string Utf8(std::u16string_view text) { return base::UTF16ToUTF8(text); }

void AddEntry(const base::FilePath& path, bool is_directory,
              std::vector<std::string>* lines) {
  // A failed attribute read is kept as the sentinel's number rather than dropped.
  const win32::DWORD attributes =
      win32::GetFileAttributesW(path.value().c_str());
  std::string line = (is_directory ? "dir " : "file ") + Utf8(path.value()) +
                     " attributes=" + std::to_string(attributes);
  if (!is_directory) {
    std::string contents;
    line += base::ReadFileToString(path, &contents) ? " data=" + Hex(contents)
                                                    : " unreadable";
  }
  lines->push_back(std::move(line));
}

void AddDirectory(const base::FilePath& root, std::vector<std::string>* lines) {
  // A root that is missing, or is a file, gets one line and no tree, so its appearance shows in a
  // difference.
  if (!base::DirectoryExists(root)) {
    lines->push_back(base::PathExists(root)
                         ? "not a directory " + Utf8(root.value())
                         : "missing " + Utf8(root.value()));
    return;
  }
  AddEntry(root, /*is_directory=*/true, lines);
  base::FileEnumerator enumerator(root, /*recursive=*/true,
                                  base::FileEnumerator::TYPE_FILES |
                                      base::FileEnumerator::TYPE_DIRECTORIES);
  // Entries arrive in the enumerator's order, which does not matter because TakeSnapshot sorts
  // afterwards.
  for (base::FilePath path = enumerator.Next(); !path.empty();
       path = enumerator.Next()) {
    AddEntry(path, enumerator.GetInfo().IsDirectory(), lines);
  }
}

void AddKey(win32::HKEY key, const std::string& name,
            std::vector<std::string>* lines) {
  lines->push_back("key " + name);
  // The buffers hold the longest value name the registry allows plus its terminator, and 64 KiB of
  // data. A larger value fails the enumeration, which records an "unreadable values" line and
  // stops listing this key's values.
  std::vector<char16_t> value_name(16384);
  std::vector<uint8_t> data(1 << 16);
  for (win32::DWORD index = 0;; ++index) {
    // Both sizes are reset on each pass because RegEnumValueW overwrites them with the lengths it
    // wrote.
    win32::DWORD name_size = static_cast<win32::DWORD>(value_name.size());
    win32::DWORD data_size = static_cast<win32::DWORD>(data.size());
    win32::DWORD type = 0;
    const win32::LONG result =
        win32::RegEnumValueW(key, index, value_name.data(), &name_size, nullptr,
                             &type, data.data(), &data_size);
    if (result != win32::ERROR_SUCCESS) {
      if (result != win32::ERROR_NO_MORE_ITEMS) {
        lines->push_back("unreadable values of " + name);
      }
      break;
    }
    lines->push_back(
        "value " + name + "|" +
        Utf8(std::u16string_view(value_name.data(), name_size)) +
        " type=" + std::to_string(type) + " data=" +
        Hex(std::string_view(reinterpret_cast<const char*>(data.data()),
                             data_size)));
  }
  std::vector<std::u16string> sub_keys;
  // Sub key names are gathered first in a 256-unit buffer, the registry's key name limit plus a
  // terminator. Any enumeration error ends the list without adding a line.
  for (win32::DWORD index = 0;; ++index) {
    char16_t sub_key[256];
    win32::DWORD size = 256;
    if (win32::RegEnumKeyExW(key, index, sub_key, &size, nullptr, nullptr,
                             nullptr, nullptr) != win32::ERROR_SUCCESS) {
      break;
    }
    sub_keys.emplace_back(sub_key, size);
  }
  for (const std::u16string& sub_key_name : sub_keys) {
    win32::HKEY sub_key = nullptr;
    const std::string sub_name = name + "\\" + Utf8(sub_key_name);
    if (win32::RegOpenKeyExW(key, sub_key_name.c_str(), 0, win32::KEY_READ,
                             &sub_key) != win32::ERROR_SUCCESS) {
      lines->push_back("unreadable key " + sub_name);
      continue;
    }
    // The recursion walks the whole tree, and names join with a backslash, as in HKCU\A\B.
    AddKey(sub_key, sub_name, lines);
    win32::RegCloseKey(sub_key);
  }
}

std::string RootName(win32::HKEY root) {
  if (root == win32::HKEY_CURRENT_USER) return "HKCU";
  if (root == win32::HKEY_LOCAL_MACHINE) return "HKLM";
  char text[32];
  // Other roots are named by their handle value, which keeps them apart within one process.
  std::snprintf(text, sizeof(text), "root%p", static_cast<void*>(root));
  return text;
}

}  // namespace

std::vector<std::string> TakeSnapshot(const SnapshotScope& scope) {
  std::vector<std::string> lines;
  for (const base::FilePath& directory : scope.directories) {
    AddDirectory(directory, &lines);
  }
  for (const SnapshotScope::Key& key_spec : scope.keys) {
    const std::string name =
        RootName(key_spec.root) + "\\" + Utf8(key_spec.path);
    win32::HKEY key = nullptr;
    const win32::LONG result =
        win32::RegOpenKeyExW(key_spec.root, key_spec.path.c_str(), 0,
                             win32::KEY_READ | key_spec.wow64_access, &key);
    if (result != win32::ERROR_SUCCESS) {
      // The error code is kept so that a key refused for another reason can be told apart from an
      // absent one.
      lines.push_back("missing " + name + " (" + std::to_string(result) + ")");
      continue;
    }
    AddKey(key, name, &lines);
    win32::RegCloseKey(key);
  }
  // Sorting makes the snapshot independent of enumeration order, and SnapshotDifference's
  // set_difference requires it.
  std::sort(lines.begin(), lines.end());
  return lines;
}

std::string SnapshotDifference(const std::vector<std::string>& now,
                               const std::vector<std::string>& before) {
  std::vector<std::string> added;
  std::vector<std::string> lost;
  // Both inputs must be sorted. Before {a, b} and now {b, c} give the line "+ c" followed by "-
  // a"; a line present twice counts twice.
  std::set_difference(now.begin(), now.end(), before.begin(), before.end(),
                      std::back_inserter(added));
  std::set_difference(before.begin(), before.end(), now.begin(), now.end(),
                      std::back_inserter(lost));
  std::string text;
  for (const std::string& line : added) text += "+ " + line + "\n";
  for (const std::string& line : lost) text += "- " + line + "\n";
  return text;
}

}  // namespace installer::test
