#include "win32/kernel32/process_memory.h"

#include <dirent.h>
#include <unistd.h>

#include <cctype>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>

#include "win32/errors.h"
#include "win32/kernel32/handles.h"
#include "win32/kernel32/last_error.h"
#include "win32/kernel32/process_api.h"
#include "win32/machine/fault_injection.h"

namespace win32 {

namespace {

constexpr SIZE_T kPageSize = 4096;

std::mutex& RootLock() {
  static std::mutex* lock = new std::mutex;
  return *lock;
}

std::string& RootSlot() {
  static std::string* root = new std::string("/proc");
  return *root;
}

std::string ProcRoot() {
  std::lock_guard<std::mutex> hold(RootLock());
  return RootSlot();
}

// The "Name: value" lines of a proc file, values as their first number.
bool ReadFields(const std::string& path,
                std::map<std::string, uint64_t>* fields) {
  std::ifstream in(path);
  if (!in) return false;
  std::string line;
  while (std::getline(in, line)) {
    const size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    (*fields)[line.substr(0, colon)] =
        std::strtoull(line.c_str() + colon + 1, nullptr, 10);
  }
  return true;
}

uint64_t Field(const std::map<std::string, uint64_t>& fields,
               const char* name) {
  auto it = fields.find(name);
  return it == fields.end() ? 0 : it->second;
}

// Entries of a directory, not counting "." and "..", or -1.
long CountEntries(const std::string& path, bool numeric_only) {
  DIR* dir = opendir(path.c_str());
  if (!dir) return -1;
  long count = 0;
  while (dirent* entry = readdir(dir)) {
    if (std::strcmp(entry->d_name, ".") == 0 ||
        std::strcmp(entry->d_name, "..") == 0) {
      continue;
    }
    if (numeric_only &&
        !std::isdigit(static_cast<unsigned char>(entry->d_name[0]))) {
      continue;
    }
    ++count;
  }
  closedir(dir);
  return count;
}

uint64_t FirstNumberOf(const std::string& path) {
  std::ifstream in(path);
  uint64_t value = 0;
  in >> value;
  return value;
}

// The host pid behind a process handle, or 0 (last error set).
int HostPid(HANDLE process) {
  if (process == GetCurrentProcess()) return getpid();
  const int pid = HostPidOfProcess(process);
  if (pid == 0) SetLastError(ERROR_INVALID_HANDLE);
  return pid;
}

}  // namespace

BOOL K32GetPerformanceInfo(PERFORMANCE_INFORMATION* information, DWORD size) {
  if (DWORD error = fault::Check("K32GetPerformanceInfo", u"")) {
    SetLastError(error);
    return FALSE;
  }
  if (!information || size != sizeof(PERFORMANCE_INFORMATION)) {
    SetLastError(ERROR_BAD_LENGTH);
    return FALSE;
  }
  const std::string root = ProcRoot();
  std::map<std::string, uint64_t> meminfo;
  if (!ReadFields(root + "/meminfo", &meminfo)) {
    SetLastError(ERROR_NOT_SUPPORTED);
    return FALSE;
  }
  auto pages = [&](const char* name) {
    return static_cast<SIZE_T>(Field(meminfo, name) * 1024 / kPageSize);
  };
  std::memset(information, 0, sizeof(*information));
  information->cb = size;
  information->CommitTotal = pages("Committed_AS");
  information->CommitLimit = pages("CommitLimit");
  information->CommitPeak = information->CommitTotal;
  information->PhysicalTotal = pages("MemTotal");
  information->PhysicalAvailable = pages("MemAvailable");
  information->SystemCache = pages("Cached");
  information->KernelTotal = pages("Slab") + pages("KernelStack");
  information->KernelPaged = pages("SReclaimable");
  information->KernelNonpaged = pages("SUnreclaim");
  information->PageSize = kPageSize;
  information->HandleCount =
      static_cast<DWORD>(FirstNumberOf(root + "/sys/fs/file-nr"));
  const long processes = CountEntries(root, /*numeric_only=*/true);
  information->ProcessCount = processes > 0 ? static_cast<DWORD>(processes) : 0;
  // loadavg's fourth field is "running/total" scheduling entities.
  std::ifstream loadavg(root + "/loadavg");
  std::string skip, entities;
  if (loadavg >> skip >> skip >> skip >> entities) {
    const size_t slash = entities.find('/');
    if (slash != std::string::npos) {
      information->ThreadCount = static_cast<DWORD>(
          std::strtoul(entities.c_str() + slash + 1, nullptr, 10));
    }
  }
  return TRUE;
}

BOOL K32GetProcessMemoryInfo(HANDLE process,
                             PROCESS_MEMORY_COUNTERS_EX* counters, DWORD size) {
  if (DWORD error = fault::Check("K32GetProcessMemoryInfo", u"")) {
    SetLastError(error);
    return FALSE;
  }
  constexpr DWORD kShortSize =
      offsetof(PROCESS_MEMORY_COUNTERS_EX, PrivateUsage);
  if (!counters || (size != kShortSize && size != sizeof(*counters))) {
    SetLastError(ERROR_BAD_LENGTH);
    return FALSE;
  }
  const int pid = HostPid(process);
  if (pid == 0) return FALSE;
  std::map<std::string, uint64_t> status;
  if (!ReadFields(ProcRoot() + "/" + std::to_string(pid) + "/status",
                  &status)) {
    SetLastError(ERROR_ACCESS_DENIED);
    return FALSE;
  }
  PROCESS_MEMORY_COUNTERS_EX values = {};
  values.cb = size;
  values.PeakWorkingSetSize = Field(status, "VmHWM") * 1024;
  values.WorkingSetSize = Field(status, "VmRSS") * 1024;
  // Private commit is the data segment; Linux keeps no peak of it.
  values.PrivateUsage = Field(status, "VmData") * 1024;
  values.PagefileUsage = values.PrivateUsage;
  values.PeakPagefileUsage = values.PrivateUsage;
  std::memcpy(counters, &values, size);
  return TRUE;
}

BOOL GetProcessHandleCount(HANDLE process, DWORD* handle_count) {
  if (DWORD error = fault::Check("GetProcessHandleCount", u"")) {
    SetLastError(error);
    return FALSE;
  }
  if (!handle_count) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  const int pid = HostPid(process);
  if (pid == 0) return FALSE;
  const long count = CountEntries(
      ProcRoot() + "/" + std::to_string(pid) + "/fd", /*numeric_only=*/false);
  if (count < 0) {
    SetLastError(ERROR_ACCESS_DENIED);
    return FALSE;
  }
  *handle_count = static_cast<DWORD>(count);
  return TRUE;
}

void SetProcRootForTesting(const std::string& root) {
  std::lock_guard<std::mutex> hold(RootLock());
  RootSlot() = root.empty() ? "/proc" : root;
}

}  // namespace win32
