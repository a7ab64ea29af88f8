// The machine's process table: one record per process of the machine, kept
// in the kernel-object arena so that every process sees the same ids,
// parents, image paths, token summaries, creation times and full 32-bit
// exit codes.
//
// A record is keyed by the host pid and the pid's start time (so a reused
// pid is told apart). It lives while its process runs and while any process
// holds a handle to it. A process started by the stand-in's CreateProcessW
// gets its record from its parent before it runs; any other process (one
// started from a Linux shell) adds its own on first use of the table.
#ifndef WIN32_MACHINE_PROCESS_TABLE_H_
#define WIN32_MACHINE_PROCESS_TABLE_H_

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "win32/types.h"

namespace win32 {

struct TokenSettings;

namespace kobj {
class Arena;
}

namespace process_table {

// The longest image path a record keeps, in UTF-16 units.
inline constexpr uint32_t kMaxImagePathLength = 380;

// Token elevation types, as the platform numbers them.
inline constexpr DWORD kElevationTypeDefault = 1;
inline constexpr DWORD kElevationTypeFull = 2;
inline constexpr DWORD kElevationTypeLimited = 3;
// Mandatory integrity levels (the relative id of the label).
inline constexpr DWORD kIntegrityLow = 0x1000;
inline constexpr DWORD kIntegrityMedium = 0x2000;
inline constexpr DWORD kIntegrityHigh = 0x3000;

// What a process's token is, as far as other processes can see it.
struct TokenSummary {
  bool elevated = false;
  DWORD integrity_rid = kIntegrityMedium;
  DWORD elevation_type = kElevationTypeLimited;
  std::u16string user_sid;  // empty: the interactive user
};

// The token summary of an elevated or limited token of the current user.
TokenSummary SummaryFor(bool elevated);

// The summary of a token's settings; SummaryOfCurrentToken is the calling
// process's own.
TokenSummary SummaryOfSettings(const TokenSettings& settings);
TokenSummary SummaryOfCurrentToken();

// A copy of one record.
struct ProcessInfo {
  DWORD pid = 0;
  DWORD parent_pid = 0;
  uint64_t start_time = 0;     // host start time (clock ticks since boot)
  uint64_t creation_time = 0;  // FILETIME units
  uint64_t exit_time = 0;      // FILETIME units; 0 while unknown
  bool exit_recorded = false;
  DWORD exit_code = 0;
  TokenSummary token;
  std::u16string image_path;  // Windows form
  uint64_t image_device = 0;
  uint64_t image_inode = 0;
  bool alive = false;  // whether the host process still runs
};

// One record, referenced by this process for as long as the object lives
// (a process handle holds one).
class RecordRef {
 public:
  RecordRef(std::shared_ptr<kobj::Arena> arena, uint32_t index, int32_t pid,
            uint64_t start_time);
  RecordRef(const RecordRef&) = delete;
  RecordRef& operator=(const RecordRef&) = delete;
  ~RecordRef();

  kobj::Arena* arena() const { return arena_.get(); }
  int32_t pid() const { return pid_; }
  uint64_t start_time() const { return start_time_; }

  // The same for every reference to one record.
  const void* identity() const;

  ProcessInfo Read() const;
  // Records |code| as the exit code unless one is recorded already; true
  // when this call recorded it.
  bool RecordExit(DWORD code);

 private:
  std::shared_ptr<kobj::Arena> arena_;
  const uint32_t index_;
  const int32_t pid_;
  const uint64_t start_time_;
};

// What a parent knows of a child it is starting.
struct NewProcess {
  int32_t pid = 0;
  uint64_t start_time = 0;
  std::u16string image_path;
  uint64_t image_device = 0;
  uint64_t image_inode = 0;
  TokenSummary token;
};

// Adds (or completes, when the child was quicker) the record of a child of
// this process; the child holds a reference of its own until it ends. Null
// with the last error set when the table is full.
std::unique_ptr<RecordRef> RegisterChild(const NewProcess& child);

// The current process's own record, added on first use in each machine.
// Null with the last error set when the arena cannot be used.
std::shared_ptr<RecordRef> CurrentRecord();

// A reference to the record of |pid|: the running process of that id, else
// the newest ended one that some process still holds. Null with
// ERROR_INVALID_PARAMETER when there is none.
std::unique_ptr<RecordRef> OpenRecord(DWORD pid);

// Every running process of the machine, oldest record first.
std::vector<ProcessInfo> Snapshot();

// Records the current process's exit code (before it ends).
void RecordCurrentProcessExit(DWORD code);

// The creation time (FILETIME units) of a process from its host start time.
uint64_t CreationTimeFromStartTime(uint64_t start_time);

// The FILETIME units of now.
uint64_t NowFileTime();

// Whether a running process of the machine has the host file
// (|device|, |inode|) as its image. Connected to IsRunningImage.
bool IsImageOfRunningProcess(dev_t device, ino_t inode);

}  // namespace process_table
}  // namespace win32

#endif  // WIN32_MACHINE_PROCESS_TABLE_H_
