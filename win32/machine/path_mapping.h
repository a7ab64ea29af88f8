// Maps Windows-form paths to host paths and back. Only this layer sees host
// paths; everything above speaks Windows paths.
//
// C: is <root>/drive_c, any other letter X is <root>/drive_x, Z: is the
// host's "/". Both separators are accepted, "\\?\" is ignored, "." and ".."
// are resolved lexically, trailing dots and spaces of names are dropped, and
// relative paths resolve against the current directory. Names are
// case-insensitive and case-preserving: a component that does not exist with
// the case asked for is looked up case-folded in its directory.
#ifndef WIN32_MACHINE_PATH_MAPPING_H_
#define WIN32_MACHINE_PATH_MAPPING_H_

#include <string>
#include <string_view>

#include "win32/types.h"

namespace win32 {

// A Windows path taken apart: the drive letter (upper case) and the
// components below the drive root.
struct ParsedPath {
  char16_t drive = 0;
  std::u16string components_joined;  // "a\b\c", no leading separator
};

// Makes |path| absolute and canonical ("C:\a\b", upper-case drive letter,
// backslashes, no "." or ".." components, no trailing separator except at a
// drive root). As on Windows, the dots and spaces that end a component are
// dropped ("App." and "App " name "App"; a component that is left empty,
// such as "...", names nothing), and "C:" alone is the drive's current
// directory. Returns false and sets the last error for paths that name no
// local drive (UNC and device paths: ERROR_BAD_NETPATH; empty or malformed:
// ERROR_INVALID_NAME / ERROR_PATH_NOT_FOUND).
bool CanonicalizeWindowsPath(std::u16string_view path, std::u16string* out);

// The host path for |windows_path|, with existing components matched without
// case. Returns false and sets the last error when the path cannot be mapped.
bool ToHostPath(std::u16string_view windows_path, std::string* host_path);

// The Windows form of an absolute host path: under a drive folder of the
// machine root it is that drive; anything else is on Z:.
std::u16string ToWindowsPath(std::string_view host_path);

// The drive letter (upper case) of a canonical Windows path, or 0.
char16_t DriveLetterOf(std::u16string_view canonical_path);

// The process's current directory in Windows form.
std::u16string CurrentDirectoryForMapping();

}  // namespace win32

#endif  // WIN32_MACHINE_PATH_MAPPING_H_
