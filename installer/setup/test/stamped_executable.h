// Executables for the rename's tests: a file whose first line names it,
// with the version block a build gives the browser's executables, so that
// the set-up can tell which version a copy is.
#ifndef INSTALLER_SETUP_TEST_STAMPED_EXECUTABLE_H_
#define INSTALLER_SETUP_TEST_STAMPED_EXECUTABLE_H_

#include <cstdint>
#include <string>

#include "base/files/file_path.h"
#include "base/files/file_util.h"
#include "base/strings/utf_string_conversions.h"
#include "base/version.h"
#include "win32/version/version_resource.h"

namespace installer::test {

// Gives the file at |path| the version block of |version| (a.b.c.d).
inline bool StampVersion(const base::FilePath& path,
                         const std::string& version) {
  const base::Version parsed(version);
  if (!parsed.IsValid() || parsed.components().size() != 4) return false;
  win32::VersionStamp stamp;
  for (size_t i = 0; i < 4; ++i) {
    stamp.file_version[i] = static_cast<uint16_t>(parsed.components()[i]);
    stamp.product_version[i] = stamp.file_version[i];
  }
  const std::u16string text = base::ASCIIToWide(version);
  stamp.strings = {{u"FileVersion", text}, {u"ProductVersion", text}};
  return win32::StampFileVersion(path.value(), stamp);
}

// Writes |label| and a line break to |path| and, unless |version| is empty,
// stamps it with that version.
inline bool WriteExecutable(const base::FilePath& path,
                            const std::string& label,
                            const std::string& version) {
  return base::CreateDirectory(path.DirName()) &&
         base::WriteFile(path, label + "\n") &&
         (version.empty() || StampVersion(path, version));
}

// The first line of the file at |path|, or "missing".
inline std::string ExecutableLabel(const base::FilePath& path) {
  std::string contents;
  if (!base::ReadFileToString(path, &contents)) return "missing";
  return contents.substr(0, contents.find('\n'));
}

}  // namespace installer::test

#endif  // INSTALLER_SETUP_TEST_STAMPED_EXECUTABLE_H_
