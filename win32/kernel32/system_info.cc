/*
 * Answers Windows system-information queries on a Linux host. The Windows version comes from
 * registry values, with fixed fallbacks when they are missing. Processor and memory figures come
 * from sysconf and sysinfo, and the language, product and memory settings come from environment
 * variables. One mutex guards three optional test overrides; where a getter uses one, it checks
 * the override first and otherwise falls back to the environment or host. Processor layout,
 * address bounds and WOW64 answers are constants, so GetSystemInfo and GetNativeSystemInfo give
 * identical results.
 */
#include "win32/kernel32/system_info.h"

#include <sys/sysinfo.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <mutex>

#include "win32/errors.h"
#include "win32/machine/fault_injection.h"
#include "win32/kernel32/last_error.h"
#include "win32/advapi32/registry.h"
#include "win32/machine/text.h"

namespace win32 {

namespace {

constexpr char16_t kCurrentVersionKey[] =
    u"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion";

// Guards the three overrides below; an empty optional means no override is set.
std::mutex g_lock;
std::optional<ULONGLONG> g_physical_memory;
std::optional<std::vector<std::u16string>> g_languages;
std::optional<DWORD> g_product_type;

bool ReadDword(HKEY key, const char16_t* name, DWORD* value) {
  DWORD type = 0;
  // Succeeds only for a REG_DWORD of exactly four bytes; callers pass their default in *value and
  // ignore the result.
  DWORD size = sizeof(*value);
  return RegQueryValueExW(key, name, nullptr, &type,
                          reinterpret_cast<BYTE*>(value), &size) ==
             ERROR_SUCCESS &&
         type == REG_DWORD && size == sizeof(*value);
}

bool ReadString(HKEY key, const char16_t* name, std::u16string* value) {
  char16_t buffer[256] = {};
  DWORD type = 0;
  // Keeps the final unit out of the query's reach, so the zero-filled buffer stays terminated when
  // the value fills the rest.
  DWORD size = sizeof(buffer) - sizeof(char16_t);
  if (RegQueryValueExW(key, name, nullptr, &type,
                       reinterpret_cast<BYTE*>(buffer),
                       &size) != ERROR_SUCCESS ||
      type != REG_SZ) {
    return false;
  }
  *value = buffer;
  return true;
}

DWORD ProcessorCount() {
  long count = sysconf(_SC_NPROCESSORS_ONLN);
  // sysconf returns -1 on error, so at least one processor is always reported.
  return count > 0 ? static_cast<DWORD>(count) : 1;
}

void FillSystemInfo(SYSTEM_INFO* info) {
  std::memset(info, 0, sizeof(*info));
  info->wProcessorArchitecture = PROCESSOR_ARCHITECTURE_AMD64;
  info->dwPageSize = 4096;
  info->lpMinimumApplicationAddress = reinterpret_cast<void*>(0x10000);
  info->lpMaximumApplicationAddress =
      reinterpret_cast<void*>(0x7FFFFFFEFFFFull);
  info->dwNumberOfProcessors = ProcessorCount();
  // One bit per processor: 6 processors give (1 << 6) - 1 = 0x3F; at 64 or more the shift would
  // exceed the type's width, so every bit is set.
  info->dwActiveProcessorMask =
      info->dwNumberOfProcessors >= 64
          ? ~DWORD_PTR{0}
          : (DWORD_PTR{1} << info->dwNumberOfProcessors) - 1;
  info->dwProcessorType = 8664;
  info->dwAllocationGranularity = kAllocationGranularity;
  info->wProcessorLevel = 6;
}

std::vector<std::u16string> ConfiguredLanguages() {
  {
    std::lock_guard<std::mutex> guard(g_lock);
    // An override is returned as a copy without reading the environment.
    if (g_languages) return *g_languages;
  }
  std::vector<std::u16string> names;
  const char* configured = getenv("WIN32_UI_LANGUAGES");
  std::u16string text = Utf8ToUtf16(configured && *configured ? configured
                                                              : "en-US");
  size_t start = 0;
  // Splits on commas and drops empty pieces: "en-US,,de-DE" yields "en-US", skips the empty piece
  // at 6, then "de-DE"; start becomes 13 and the loop ends. The <= lets the last piece be taken,
  // and a trailing comma adds nothing.
  while (start <= text.size()) {
    size_t comma = text.find(u',', start);
    if (comma == std::u16string::npos) comma = text.size();
    if (comma > start) names.push_back(text.substr(start, comma - start));
    start = comma + 1;
  }
  return names;
}

}  // namespace

BOOL GetVersionExW(OSVERSIONINFOEXW* info) {
  if (!info || info->dwOSVersionInfoSize != sizeof(OSVERSIONINFOEXW)) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return FALSE;
  }
  // Clears everything after dwOSVersionInfoSize, so the caller's size stays and unset fields such
  // as szCSDVersion read as zero.
  std::memset(reinterpret_cast<char*>(info) + sizeof(DWORD), 0,
              sizeof(*info) - sizeof(DWORD));
  // A machine without version values is the current Windows 11 release.
  DWORD major = 10, minor = 0, build = 22631;
  HKEY key = nullptr;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kCurrentVersionKey, 0,
                    KEY_QUERY_VALUE, &key) == ERROR_SUCCESS) {
    ReadDword(key, u"CurrentMajorVersionNumber", &major);
    ReadDword(key, u"CurrentMinorVersionNumber", &minor);
    std::u16string text;
    if (ReadString(key, u"CurrentBuildNumber", &text) && !text.empty()) {
      // strtoul stops at the first non-digit, so text with no leading digits gives build 0.
      build = static_cast<DWORD>(std::strtoul(Utf16ToUtf8(text).c_str(),
                                              nullptr, 10));
    }
    RegCloseKey(key);
  }
  info->dwMajorVersion = major;
  info->dwMinorVersion = minor;
  info->dwBuildNumber = build;
  info->dwPlatformId = VER_PLATFORM_WIN32_NT;
  info->wSuiteMask = 0x100;  // VER_SUITE_SINGLEUSERTS
  info->wProductType = VER_NT_WORKSTATION;
  return TRUE;
}

BOOL GetProductInfo(DWORD, DWORD, DWORD, DWORD, DWORD* product_type) {
  if (!product_type) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  std::lock_guard<std::mutex> guard(g_lock);
  // The override is checked under the lock; otherwise the environment is read on every call, and
  // base 0 accepts "0x30" as well as "48".
  if (g_product_type) {
    *product_type = *g_product_type;
    return TRUE;
  }
  const char* configured = getenv("WIN32_PRODUCT_TYPE");
  *product_type = configured && *configured
                      ? static_cast<DWORD>(std::strtoul(configured, nullptr, 0))
                      : PRODUCT_PROFESSIONAL;
  return TRUE;
}

void GetSystemInfo(SYSTEM_INFO* info) { FillSystemInfo(info); }

void GetNativeSystemInfo(SYSTEM_INFO* info) { FillSystemInfo(info); }

// The process handle is ignored; IMAGE_FILE_MACHINE_UNKNOWN as the process machine means it is not
// running under WOW64.
BOOL IsWow64Process2(HANDLE, WORD* process_machine, WORD* native_machine) {
  if (!process_machine) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  *process_machine = IMAGE_FILE_MACHINE_UNKNOWN;
  if (native_machine) *native_machine = IMAGE_FILE_MACHINE_AMD64;
  return TRUE;
}

BOOL IsWow64Process(HANDLE, BOOL* wow64) {
  if (!wow64) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  *wow64 = FALSE;
  return TRUE;
}

BOOL GlobalMemoryStatusEx(MEMORYSTATUSEX* status) {
  if (!status || status->dwLength != sizeof(MEMORYSTATUSEX)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  // A nonzero code from fault::Check fails the call with that code before any host figure is read.
  if (DWORD error = fault::Check("GlobalMemoryStatusEx", u"")) {
    SetLastError(error);
    return FALSE;
  }
  struct sysinfo host = {};
  sysinfo(&host);
  // sysinfo counts in units of mem_unit bytes; widening first keeps the product from overflowing.
  ULONGLONG total = static_cast<ULONGLONG>(host.totalram) * host.mem_unit;
  ULONGLONG available = static_cast<ULONGLONG>(host.freeram) * host.mem_unit;
  {
    std::lock_guard<std::mutex> guard(g_lock);
    const char* configured = getenv("WIN32_PHYSICAL_MEMORY_MB");
    if (g_physical_memory) {
      total = *g_physical_memory;
    } else if (configured && *configured) {
      // Megabytes to bytes: "2048" gives 2147483648. A test override takes precedence over this
      // variable.
      total = std::strtoull(configured, nullptr, 10) * 1024 * 1024;
    }
  }
  // A configured total below the host's free memory would otherwise make the load computation
  // underflow.
  if (available > total) available = total;
  std::memset(reinterpret_cast<char*>(status) + sizeof(DWORD), 0,
              sizeof(*status) - sizeof(DWORD));
  status->ullTotalPhys = total;
  status->ullAvailPhys = available;
  // Percent in use: total 8 GiB and available 2 GiB give 100 - 25 = 75; the integer division
  // rounds the free share down.
  status->dwMemoryLoad =
      total ? static_cast<DWORD>(100 - available * 100 / total) : 0;
  // Page-file figures are simply double the physical ones.
  status->ullTotalPageFile = total * 2;
  status->ullAvailPageFile = available * 2;
  status->ullTotalVirtual = 0x7FFFFFFE0000ull;
  status->ullAvailVirtual = 0x7FFF00000000ull;
  return TRUE;
}

BOOL GetThreadPreferredUILanguages(DWORD flags, ULONG* count, LPWSTR buffer,
                                   ULONG* buffer_size) {
  // Only names are produced, so MUI_LANGUAGE_ID is rejected; other flag bits are ignored.
  if (!count || !buffer_size || (flags & MUI_LANGUAGE_ID)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  std::u16string block;
  const std::vector<std::u16string> names = ConfiguredLanguages();
  for (const std::u16string& name : names) {
    block += name;
    block.push_back(0);
  }
  // "en-US" and "de-DE" give 6 + 6 + 1 = 13 units. *count is set even for a size query or a
  // too-small buffer.
  block.push_back(0);
  *count = static_cast<ULONG>(names.size());
  if (!buffer) {
    *buffer_size = static_cast<ULONG>(block.size());
    return TRUE;
  }
  // A short buffer gets nothing copied; the required size is written back.
  if (*buffer_size < block.size()) {
    *buffer_size = static_cast<ULONG>(block.size());
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return FALSE;
  }
  std::copy(block.begin(), block.end(), buffer);
  *buffer_size = static_cast<ULONG>(block.size());
  return TRUE;
}

WORD GetUserDefaultLangID() {
  const char* configured = getenv("WIN32_USER_LANGID");
  // Base 0 accepts hex such as "0x0407"; the parsed value is truncated to 16 bits.
  return configured && *configured
             ? static_cast<WORD>(std::strtoul(configured, nullptr, 0))
             : 0x0409;
}

// Setters take the same lock as the readers.
void SetPhysicalMemoryForTesting(std::optional<ULONGLONG> bytes) {
  std::lock_guard<std::mutex> guard(g_lock);
  g_physical_memory = bytes;
}

void SetUILanguagesForTesting(
    std::optional<std::vector<std::u16string>> names) {
  std::lock_guard<std::mutex> guard(g_lock);
  g_languages = std::move(names);
}

void SetProductTypeForTesting(std::optional<DWORD> product_type) {
  std::lock_guard<std::mutex> guard(g_lock);
  g_product_type = product_type;
}

}  // namespace win32
