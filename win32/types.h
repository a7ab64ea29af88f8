// The platform's basic types, as the program above this layer names them.
#ifndef WIN32_TYPES_H_
#define WIN32_TYPES_H_

#include <cstddef>
#include <cstdint>

namespace win32 {

using BYTE = uint8_t;
using WORD = uint16_t;
using DWORD = uint32_t;
using QWORD = uint64_t;
using LONG = int32_t;
using ULONG = uint32_t;
using LONGLONG = int64_t;
using ULONGLONG = uint64_t;
using ULONG64 = uint64_t;
using UINT32 = uint32_t;
using DWORD64 = uint64_t;
using UINT = uint32_t;
using INT = int32_t;
using BOOL = int32_t;
using BOOLEAN = uint8_t;
using WCHAR = char16_t;
using LPWSTR = char16_t*;
using LPCWSTR = const char16_t*;
using SIZE_T = size_t;
using INT_PTR = intptr_t;
using UINT_PTR = uintptr_t;
using LONG_PTR = intptr_t;
using ULONG_PTR = uintptr_t;
using DWORD_PTR = uintptr_t;
using HRESULT = int32_t;
using NTSTATUS = int32_t;
using LPVOID = void*;
using LPCVOID = const void*;

using HANDLE = void*;
using HMODULE = void*;
using HINSTANCE = void*;
using HWND = void*;

// HKEY__ is never defined, so HKEY is a pointer type of its own: a void* HANDLE does not convert
// to it without a cast, and the pointer cannot be dereferenced.
struct HKEY__;
using HKEY = HKEY__*;

inline constexpr BOOL TRUE = 1;
inline constexpr BOOL FALSE = 0;
// The all-ones pointer (-1 through intptr_t), distinct from null; it is const rather than
// constexpr because a reinterpret_cast is not allowed in a constant expression.
inline const HANDLE INVALID_HANDLE_VALUE =
    reinterpret_cast<HANDLE>(static_cast<intptr_t>(-1));

inline constexpr DWORD MAX_PATH = 260;

// 100-nanosecond intervals since 1601-01-01 UTC.
struct FILETIME {
  DWORD dwLowDateTime;
  // The count is (QWORD)dwHighDateTime << 32 | dwLowDateTime; for example high 1 and low 0 give
  // 2^32 intervals, about 429.5 seconds.
  DWORD dwHighDateTime;
};

struct GUID {
  uint32_t Data1;
  uint16_t Data2;
  uint16_t Data3;
  uint8_t Data4[8];
};


// A 64-bit value with its 32-bit halves, as the platform's calls exchange it.
union LARGE_INTEGER {
  struct {
    DWORD LowPart;
    // Signed, so QuadPart -1 reads back as HighPart -1 and LowPart 0xFFFFFFFF.
    LONG HighPart;
  } u;
  // The halves overlay this value in little-endian order: QuadPart 0x100000002 reads as LowPart 2
  // and HighPart 1.
  LONGLONG QuadPart;
};
union ULARGE_INTEGER {
  struct {
    DWORD LowPart;
    DWORD HighPart;
  } u;
  ULONGLONG QuadPart;
};

struct SECURITY_ATTRIBUTES {
  DWORD nLength;
  LPVOID lpSecurityDescriptor;
  BOOL bInheritHandle;
};
using LPSECURITY_ATTRIBUTES = SECURITY_ATTRIBUTES*;

}  // namespace win32

#endif  // WIN32_TYPES_H_
