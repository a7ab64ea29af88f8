// A plain-text picture of parts of the machine (directory trees with every
// entry's attributes and file contents, registry key trees with every
// value's type and data), for tests that must show that an operation left
// the machine exactly as it found it.
#ifndef INSTALLER_UTIL_TEST_MACHINE_SNAPSHOT_H_
#define INSTALLER_UTIL_TEST_MACHINE_SNAPSHOT_H_

#include <string>
#include <vector>

#include "base/files/file_path.h"
#include "win32/types.h"

namespace installer::test {

struct SnapshotScope {
  struct Key {
    win32::HKEY root;
    std::u16string path;
    win32::DWORD wow64_access = 0;
  };

  // Trees taken whole; a missing one shows as such.
  std::vector<base::FilePath> directories;
  // Key trees taken whole; a missing one shows as such.
  std::vector<Key> keys;
};

// One line per entry, sorted: "dir <path> attributes=<n>", "file <path>
// attributes=<n> data=<hex>", "key <root>\<path>", "value <key>|<name>
// type=<n> data=<hex>", "missing <path>". Names keep their case.
std::vector<std::string> TakeSnapshot(const SnapshotScope& scope);

// The lines of the sorted snapshot |now| that |before| lacks ("+ <line>")
// and those of |before| that |now| lost ("- <line>"), one a line; empty
// when the two are equal.
std::string SnapshotDifference(const std::vector<std::string>& now,
                               const std::vector<std::string>& before);

}  // namespace installer::test

#endif  // INSTALLER_UTIL_TEST_MACHINE_SNAPSHOT_H_
