// Job objects: a group of processes that can be ended together, and that
// ends them when its last handle closes if asked to (kill on job close).
//
// A job lives in the process that created it; it tracks the processes
// assigned to it through their handles, and the children that a member of
// this process starts (unless they break away). Other processes cannot open
// it by name.
#ifndef WIN32_KERNEL32_JOBS_H_
#define WIN32_KERNEL32_JOBS_H_

#include "win32/types.h"

namespace win32 {

inline constexpr DWORD JOB_OBJECT_ASSIGN_PROCESS = 0x0001;
inline constexpr DWORD JOB_OBJECT_SET_ATTRIBUTES = 0x0002;
inline constexpr DWORD JOB_OBJECT_QUERY = 0x0004;
inline constexpr DWORD JOB_OBJECT_TERMINATE = 0x0008;
inline constexpr DWORD JOB_OBJECT_ALL_ACCESS = 0x001F003F;

inline constexpr DWORD JOB_OBJECT_LIMIT_ACTIVE_PROCESS = 0x00000008;
inline constexpr DWORD JOB_OBJECT_LIMIT_DIE_ON_UNHANDLED_EXCEPTION = 0x00000400;
inline constexpr DWORD JOB_OBJECT_LIMIT_BREAKAWAY_OK = 0x00000800;
inline constexpr DWORD JOB_OBJECT_LIMIT_SILENT_BREAKAWAY_OK = 0x00001000;
inline constexpr DWORD JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE = 0x00002000;

enum JOBOBJECTINFOCLASS {
  JobObjectBasicAccountingInformation = 1,
  JobObjectBasicLimitInformation = 2,
  JobObjectBasicProcessIdList = 3,
  JobObjectAssociateCompletionPortInformation = 7,
  JobObjectExtendedLimitInformation = 9,
};

struct JOBOBJECT_BASIC_ACCOUNTING_INFORMATION {
  LARGE_INTEGER TotalUserTime;
  LARGE_INTEGER TotalKernelTime;
  LARGE_INTEGER ThisPeriodTotalUserTime;
  LARGE_INTEGER ThisPeriodTotalKernelTime;
  DWORD TotalPageFaultCount;
  DWORD TotalProcesses;
  DWORD ActiveProcesses;
  DWORD TotalTerminatedProcesses;
};

struct JOBOBJECT_BASIC_LIMIT_INFORMATION {
  LARGE_INTEGER PerProcessUserTimeLimit;
  LARGE_INTEGER PerJobUserTimeLimit;
  DWORD LimitFlags;
  SIZE_T MinimumWorkingSetSize;
  SIZE_T MaximumWorkingSetSize;
  DWORD ActiveProcessLimit;
  ULONG_PTR Affinity;
  DWORD PriorityClass;
  DWORD SchedulingClass;
};

struct IO_COUNTERS {
  ULONGLONG ReadOperationCount;
  ULONGLONG WriteOperationCount;
  ULONGLONG OtherOperationCount;
  ULONGLONG ReadTransferCount;
  ULONGLONG WriteTransferCount;
  ULONGLONG OtherTransferCount;
};

struct JOBOBJECT_EXTENDED_LIMIT_INFORMATION {
  JOBOBJECT_BASIC_LIMIT_INFORMATION BasicLimitInformation;
  IO_COUNTERS IoInfo;
  SIZE_T ProcessMemoryLimit;
  SIZE_T JobMemoryLimit;
  SIZE_T PeakProcessMemoryUsed;
  SIZE_T PeakJobMemoryUsed;
};

struct JOBOBJECT_BASIC_PROCESS_ID_LIST {
  DWORD NumberOfAssignedProcesses;
  DWORD NumberOfProcessIdsInList;
  ULONG_PTR ProcessIdList[1];
};

// With JobObjectAssociateCompletionPortInformation the job posts packets
// to the port: bytes = the message, key = CompletionKey, overlapped = the
// process id (JOB_OBJECT_MSG_NEW_PROCESS when a member is added,
// JOB_OBJECT_MSG_EXIT_PROCESS when one ends, then
// JOB_OBJECT_MSG_ACTIVE_PROCESS_ZERO with the job's last member).
struct JOBOBJECT_ASSOCIATE_COMPLETION_PORT {
  void* CompletionKey;
  HANDLE CompletionPort;
};
inline constexpr DWORD JOB_OBJECT_MSG_ACTIVE_PROCESS_ZERO = 4;
inline constexpr DWORD JOB_OBJECT_MSG_NEW_PROCESS = 6;
inline constexpr DWORD JOB_OBJECT_MSG_EXIT_PROCESS = 7;

// |name| is accepted and ignored (jobs are not shared by name here).
HANDLE CreateJobObjectW(LPSECURITY_ATTRIBUTES attributes, LPCWSTR name);
// ERROR_ACCESS_DENIED when the process has ended or is already in this
// job; the limits are recorded (an active-process limit is enforced).
BOOL AssignProcessToJobObject(HANDLE job, HANDLE process);
// Basic and extended limit information and the completion port; other
// classes fail with
// ERROR_INVALID_PARAMETER, a wrong size with ERROR_BAD_LENGTH.
BOOL SetInformationJobObject(HANDLE job, JOBOBJECTINFOCLASS info_class,
                             LPVOID info, DWORD size);
// Accounting (processes counted), limits and the id list.
BOOL QueryInformationJobObject(HANDLE job, JOBOBJECTINFOCLASS info_class,
                               LPVOID info, DWORD size, DWORD* return_size);
// Ends every running member with |exit_code|.
BOOL TerminateJobObject(HANDLE job, UINT exit_code);

}  // namespace win32

#endif  // WIN32_KERNEL32_JOBS_H_
