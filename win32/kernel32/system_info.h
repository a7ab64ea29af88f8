// What the machine reports about itself: the Windows version (from the
// registry values under HKLM\SOFTWARE\Microsoft\Windows NT\CurrentVersion,
// so a test sets any release by writing them), the product type, the
// processor and memory, the WOW64 situation and the preferred UI languages.
// Physical memory and the languages come from the machine's configuration;
// tests override them.
#ifndef WIN32_KERNEL32_SYSTEM_INFO_H_
#define WIN32_KERNEL32_SYSTEM_INFO_H_

#include <optional>
#include <string>
#include <vector>

#include "win32/kernel32/virtual_memory.h"  // kAllocationGranularity
#include "win32/types.h"

namespace win32 {

struct OSVERSIONINFOEXW {
  DWORD dwOSVersionInfoSize;
  DWORD dwMajorVersion;
  DWORD dwMinorVersion;
  DWORD dwBuildNumber;
  DWORD dwPlatformId;
  WCHAR szCSDVersion[128];
  WORD wServicePackMajor;
  WORD wServicePackMinor;
  WORD wSuiteMask;
  BYTE wProductType;
  BYTE wReserved;
};
static_assert(sizeof(OSVERSIONINFOEXW) == 284);

inline constexpr BYTE VER_NT_WORKSTATION = 1;
inline constexpr BYTE VER_NT_DOMAIN_CONTROLLER = 2;
inline constexpr BYTE VER_NT_SERVER = 3;
inline constexpr DWORD VER_PLATFORM_WIN32_NT = 2;
inline constexpr DWORD PRODUCT_PROFESSIONAL = 0x30;

// Fills |info| (whose dwOSVersionInfoSize must be 284) from the machine.
BOOL GetVersionExW(OSVERSIONINFOEXW* info);

// The product type for a version; from the machine's configuration,
// PRODUCT_PROFESSIONAL by default.
BOOL GetProductInfo(DWORD major, DWORD minor, DWORD sp_major, DWORD sp_minor,
                    DWORD* product_type);

struct SYSTEM_INFO {
  WORD wProcessorArchitecture;
  WORD wReserved;
  DWORD dwPageSize;
  void* lpMinimumApplicationAddress;
  void* lpMaximumApplicationAddress;
  DWORD_PTR dwActiveProcessorMask;
  DWORD dwNumberOfProcessors;
  DWORD dwProcessorType;
  DWORD dwAllocationGranularity;
  WORD wProcessorLevel;
  WORD wProcessorRevision;
};

inline constexpr WORD PROCESSOR_ARCHITECTURE_INTEL = 0;
inline constexpr WORD PROCESSOR_ARCHITECTURE_ARM = 5;
inline constexpr WORD PROCESSOR_ARCHITECTURE_IA64 = 6;
inline constexpr WORD PROCESSOR_ARCHITECTURE_AMD64 = 9;
inline constexpr WORD PROCESSOR_ARCHITECTURE_ARM64 = 12;

void GetSystemInfo(SYSTEM_INFO* info);
void GetNativeSystemInfo(SYSTEM_INFO* info);

// The machines of IsWow64Process2.
inline constexpr WORD IMAGE_FILE_MACHINE_UNKNOWN = 0;
inline constexpr WORD IMAGE_FILE_MACHINE_I386 = 0x14C;
inline constexpr WORD IMAGE_FILE_MACHINE_AMD64 = 0x8664;
inline constexpr WORD IMAGE_FILE_MACHINE_ARM64 = 0xAA64;

// This process is a native 64-bit process on AMD64.
BOOL IsWow64Process2(HANDLE process, WORD* process_machine,
                     WORD* native_machine);
BOOL IsWow64Process(HANDLE process, BOOL* wow64);

struct MEMORYSTATUSEX {
  DWORD dwLength;
  DWORD dwMemoryLoad;
  ULONGLONG ullTotalPhys;
  ULONGLONG ullAvailPhys;
  ULONGLONG ullTotalPageFile;
  ULONGLONG ullAvailPageFile;
  ULONGLONG ullTotalVirtual;
  ULONGLONG ullAvailVirtual;
  ULONGLONG ullAvailExtendedVirtual;
};
static_assert(sizeof(MEMORYSTATUSEX) == 64);

// Physical memory is the host's unless the machine configures it
// ($WIN32_PHYSICAL_MEMORY_MB) or a test overrides it.
BOOL GlobalMemoryStatusEx(MEMORYSTATUSEX* status);

inline constexpr DWORD MUI_LANGUAGE_ID = 0x4;
inline constexpr DWORD MUI_LANGUAGE_NAME = 0x8;
inline constexpr DWORD MUI_MERGE_SYSTEM_FALLBACK = 0x10;
inline constexpr DWORD MUI_MERGE_USER_FALLBACK = 0x20;

// The thread's preferred UI languages as NUL-separated names ending with an
// extra NUL ($WIN32_UI_LANGUAGES, comma-separated, default "en-US").
// |*buffer_size| is in units; a null buffer asks for the size.
BOOL GetThreadPreferredUILanguages(DWORD flags, ULONG* count, LPWSTR buffer,
                                   ULONG* buffer_size);

// The user's default language id ($WIN32_USER_LANGID, default 0x0409).
WORD GetUserDefaultLangID();

// Test overrides; std::nullopt restores the machine's own answer.
void SetPhysicalMemoryForTesting(std::optional<ULONGLONG> bytes);
void SetUILanguagesForTesting(std::optional<std::vector<std::u16string>> names);
void SetProductTypeForTesting(std::optional<DWORD> product_type);

}  // namespace win32

#endif  // WIN32_KERNEL32_SYSTEM_INFO_H_
