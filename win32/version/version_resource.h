// Version resources. An executable here is a Linux program, so its version
// block (the platform's VS_VERSIONINFO layout) travels appended to the file
// as a trailer that the program itself ignores: the block, then its size as
// a little-endian 32-bit number, then the 8 bytes "VERBLOCK". Copies and
// renames keep it.
#ifndef WIN32_VERSION_VERSION_RESOURCE_H_
#define WIN32_VERSION_VERSION_RESOURCE_H_

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "win32/types.h"

namespace win32 {

struct VS_FIXEDFILEINFO {
  DWORD dwSignature;  // 0xFEEF04BD
  DWORD dwStrucVersion;
  DWORD dwFileVersionMS;
  DWORD dwFileVersionLS;
  DWORD dwProductVersionMS;
  DWORD dwProductVersionLS;
  DWORD dwFileFlagsMask;
  DWORD dwFileFlags;
  DWORD dwFileOS;
  DWORD dwFileType;
  DWORD dwFileSubtype;
  DWORD dwFileDateMS;
  DWORD dwFileDateLS;
};
static_assert(sizeof(VS_FIXEDFILEINFO) == 52);

inline constexpr DWORD VS_FFI_SIGNATURE = 0xFEEF04BD;

// The size of the file's version block, or 0 (ERROR_RESOURCE_TYPE_NOT_FOUND
// when the file has none or its block's root length does not fit in the
// block, or the file error). |*handle| is set to 0.
DWORD GetFileVersionInfoSizeW(LPCWSTR path, DWORD* handle);

// Copies the file's version block (at most |size| bytes) into |data|. A
// copy cut short keeps the root length of the whole block: a caller checks
// that length against |size| before it queries the copy.
BOOL GetFileVersionInfoW(LPCWSTR path, DWORD handle, DWORD size, void* data);

// Finds |sub_block| in a version block: "\" gives the VS_FIXEDFILEINFO,
// "\VarFileInfo\Translation" the translation table (length in bytes),
// "\StringFileInfo\<lang><codepage>\<name>" a string (length in characters,
// with its terminator when the entry has one, also for an entry of the
// binary type, whose own length counts bytes). Names match without case.
// Reads stay within the root's length, which |block| must hold wholly. A
// malformed block fails.
BOOL VerQueryValueW(const void* block, LPCWSTR sub_block, void** buffer,
                    UINT* length);

// What a stamp writes.
struct VersionStamp {
  uint16_t file_version[4] = {0, 0, 0, 0};
  uint16_t product_version[4] = {0, 0, 0, 0};
  uint16_t language = 0x0409;
  uint16_t code_page = 1200;
  // Name and value of each string ("ProductVersion", "FileVersion", ...).
  std::vector<std::pair<std::u16string, std::u16string>> strings;
};

// Builds a version block.
std::vector<uint8_t> BuildVersionBlock(const VersionStamp& stamp);

// Writes |stamp| as the version block of the file at |path| (Windows form),
// replacing any block it had. Returns false with the last error set.
bool StampFileVersion(std::u16string_view path, const VersionStamp& stamp);

}  // namespace win32

#endif  // WIN32_VERSION_VERSION_RESOURCE_H_
