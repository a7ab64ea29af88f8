// The file provider of the overlay filter ("wofutil.dll"): per-file
// transparent compression. The stand-in compresses nothing. It keeps, with
// each file, a record of the provider that stores it and, for the file
// provider, the algorithm asked for, so that later queries see the file as
// external, as they would on Windows.
#ifndef WIN32_WOFUTIL_WOF_H_
#define WIN32_WOFUTIL_WOF_H_

#include <string_view>

#include "win32/types.h"

namespace win32 {

inline constexpr ULONG WOF_PROVIDER_WIM = 1;
inline constexpr ULONG WOF_PROVIDER_FILE = 2;

// Algorithms of the file provider.
inline constexpr ULONG FILE_PROVIDER_COMPRESSION_XPRESS4K = 0;
inline constexpr ULONG FILE_PROVIDER_COMPRESSION_LZX = 1;
inline constexpr ULONG FILE_PROVIDER_COMPRESSION_XPRESS8K = 2;
inline constexpr ULONG FILE_PROVIDER_COMPRESSION_XPRESS16K = 3;

// The file provider's record: algorithm, then flags (0), 32 bits each.
struct FileProviderExternalInfo {
  ULONG algorithm;
  ULONG flags;
};

// Whether the file at |path| is stored by a provider, and which. The
// optional provider buffer is not filled. HRESULT_FROM_WIN32 of the error
// for a path that names no file.
HRESULT WofIsExternalFile(LPCWSTR path, BOOL* is_external, ULONG* provider,
                          void* external_file_info, ULONG* buffer_length);

// Hands the open file |file| to the file provider with the algorithm of
// |external_file_info| (a FileProviderExternalInfo of |length| bytes).
// E_INVALIDARG for another provider, a short record or an unknown
// algorithm; HRESULT_FROM_WIN32 of the error for a bad handle, a directory,
// a file system that keeps no record, or an injected
// "WofSetFileDataLocation" fault (argument: the file's path).
HRESULT WofSetFileDataLocation(HANDLE file, ULONG provider,
                               const void* external_file_info, ULONG length);

// Test controls: whether the system has "wofutil.dll", and a record of any
// provider for the file at |path| (0 drops the record).
void SetWofutilPresentForTesting(bool present);
bool SetWofProviderForTesting(std::u16string_view path, ULONG provider);

}  // namespace win32

#endif  // WIN32_WOFUTIL_WOF_H_
