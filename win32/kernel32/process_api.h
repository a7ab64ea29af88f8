// Processes: creation, identity, exit codes, termination and queries.
//
// Every process of the machine has a record in the machine's process table
// (process_table.h). An executable is a Linux program at the host path of a
// Windows path; the child receives the exact command-line text of the
// caller (command_line.h), its token through the token's environment
// settings (token.h), and the parent's stand-in settings (WIN32_*), whatever
// environment block the caller gives.
//
// Exit codes are 32 bits wide: ExitProcess and TerminateProcess record the
// full code in the table before the host process ends (a shell sees only the
// low byte). A process that ends without recording one (a crash, a signal)
// gets the code its host status maps to: the exit status, or for a signal
// 0x80000003 (SIGTRAP, a breakpoint), 0xC0000005 (SIGSEGV, SIGBUS),
// 0xC000001D (SIGILL), 0xC0000094 (SIGFPE), 3 (SIGABRT) or 1 (any other).
//
// Handle inheritance: a child started with bInheritHandles gets the
// inheritable handles (or, with PROC_THREAD_ATTRIBUTE_HANDLE_LIST, only the
// listed ones) at the same handle values, for the kinds of object that know
// how to cross into another process (see handle_inheritance.h); others are
// left out. Standard handles (STARTF_USESTDHANDLES) become the child's
// descriptors 0, 1 and 2 when their object carries a descriptor; without
// the flag the child shares the parent's.
//
// Creation flags honoured: CREATE_SUSPENDED (the child starts running at
// ResumeThread of its thread handle), CREATE_UNICODE_ENVIRONMENT (required
// with an environment block), EXTENDED_STARTUPINFO_PRESENT. The window,
// console, priority-class and job-breakaway flags have no effect here and
// are accepted.
#ifndef WIN32_KERNEL32_PROCESS_API_H_
#define WIN32_KERNEL32_PROCESS_API_H_

#include "win32/machine/process_table.h"
#include "win32/types.h"

namespace win32 {

// ---- Access rights
inline constexpr DWORD PROCESS_TERMINATE = 0x0001;
inline constexpr DWORD PROCESS_CREATE_THREAD = 0x0002;
inline constexpr DWORD PROCESS_VM_OPERATION = 0x0008;
inline constexpr DWORD PROCESS_VM_READ = 0x0010;
inline constexpr DWORD PROCESS_VM_WRITE = 0x0020;
inline constexpr DWORD PROCESS_DUP_HANDLE = 0x0040;
inline constexpr DWORD PROCESS_CREATE_PROCESS = 0x0080;
inline constexpr DWORD PROCESS_SET_QUOTA = 0x0100;
inline constexpr DWORD PROCESS_SET_INFORMATION = 0x0200;
inline constexpr DWORD PROCESS_QUERY_INFORMATION = 0x0400;
inline constexpr DWORD PROCESS_SUSPEND_RESUME = 0x0800;
inline constexpr DWORD PROCESS_QUERY_LIMITED_INFORMATION = 0x1000;
inline constexpr DWORD PROCESS_ALL_ACCESS = 0x001FFFFF;

// ---- Creation flags
inline constexpr DWORD DEBUG_PROCESS = 0x00000001;
inline constexpr DWORD DEBUG_ONLY_THIS_PROCESS = 0x00000002;
// CREATE_SUSPENDED (0x4) is declared in threads.h.
inline constexpr DWORD DETACHED_PROCESS = 0x00000008;
inline constexpr DWORD CREATE_NEW_CONSOLE = 0x00000010;
inline constexpr DWORD NORMAL_PRIORITY_CLASS = 0x00000020;
inline constexpr DWORD IDLE_PRIORITY_CLASS = 0x00000040;
inline constexpr DWORD HIGH_PRIORITY_CLASS = 0x00000080;
inline constexpr DWORD REALTIME_PRIORITY_CLASS = 0x00000100;
inline constexpr DWORD CREATE_NEW_PROCESS_GROUP = 0x00000200;
inline constexpr DWORD CREATE_UNICODE_ENVIRONMENT = 0x00000400;
inline constexpr DWORD BELOW_NORMAL_PRIORITY_CLASS = 0x00004000;
inline constexpr DWORD ABOVE_NORMAL_PRIORITY_CLASS = 0x00008000;
inline constexpr DWORD EXTENDED_STARTUPINFO_PRESENT = 0x00080000;
inline constexpr DWORD CREATE_BREAKAWAY_FROM_JOB = 0x01000000;
inline constexpr DWORD CREATE_DEFAULT_ERROR_MODE = 0x04000000;
inline constexpr DWORD CREATE_NO_WINDOW = 0x08000000;

// ---- Start-up information
inline constexpr DWORD STARTF_USESHOWWINDOW = 0x00000001;
inline constexpr DWORD STARTF_FORCEOFFFEEDBACK = 0x00000080;
inline constexpr DWORD STARTF_USESTDHANDLES = 0x00000100;
inline constexpr WORD SW_HIDE = 0;
inline constexpr WORD SW_SHOWNORMAL = 1;
inline constexpr WORD SW_SHOW = 5;

struct STARTUPINFOW {
  DWORD cb;
  LPWSTR lpReserved;
  LPWSTR lpDesktop;
  LPWSTR lpTitle;
  DWORD dwX;
  DWORD dwY;
  DWORD dwXSize;
  DWORD dwYSize;
  DWORD dwXCountChars;
  DWORD dwYCountChars;
  DWORD dwFillAttribute;
  DWORD dwFlags;
  WORD wShowWindow;
  WORD cbReserved2;
  BYTE* lpReserved2;
  HANDLE hStdInput;
  HANDLE hStdOutput;
  HANDLE hStdError;
};
static_assert(sizeof(STARTUPINFOW) == 104);

// An opaque list of process attributes; callers size it with
// InitializeProcThreadAttributeList and a null list.
struct PROC_THREAD_ATTRIBUTE_LIST;
using LPPROC_THREAD_ATTRIBUTE_LIST = PROC_THREAD_ATTRIBUTE_LIST*;

struct STARTUPINFOEXW {
  STARTUPINFOW StartupInfo;
  LPPROC_THREAD_ATTRIBUTE_LIST lpAttributeList;
};
static_assert(sizeof(STARTUPINFOEXW) == 112);

inline constexpr DWORD_PTR PROC_THREAD_ATTRIBUTE_HANDLE_LIST = 0x00020002;
inline constexpr DWORD_PTR PROC_THREAD_ATTRIBUTE_MITIGATION_POLICY = 0x00020007;

// ERROR_INSUFFICIENT_BUFFER (with |*size| set) when |list| is null or
// smaller than the size needed for |count| attributes.
BOOL InitializeProcThreadAttributeList(LPPROC_THREAD_ATTRIBUTE_LIST list,
                                       DWORD count, DWORD flags, SIZE_T* size);
// The list keeps |value| (not a copy); it must live until the launch.
BOOL UpdateProcThreadAttribute(LPPROC_THREAD_ATTRIBUTE_LIST list, DWORD flags,
                               DWORD_PTR attribute, LPVOID value, SIZE_T size,
                               LPVOID previous_value, SIZE_T* return_size);
void DeleteProcThreadAttributeList(LPPROC_THREAD_ATTRIBUTE_LIST list);

struct PROCESS_INFORMATION {
  HANDLE hProcess;
  HANDLE hThread;
  DWORD dwProcessId;
  DWORD dwThreadId;
};

// ---- Creation
// The image is |application_name| when given, else the command line's first
// token: a quoted one as it stands; an unquoted one with blanks is tried at
// each blank from the left ("C:\Program Files\a b.exe" tries "C:\Program",
// then "C:\Program Files\a", ...). A name without a folder is looked for
// in the caller's executable folder, the current directory, the system
// folders and the Windows "Path". When a name without an extension names no
// file, ".exe" is appended. Errors: ERROR_FILE_NOT_FOUND or
// ERROR_PATH_NOT_FOUND (no image), ERROR_ACCESS_DENIED (a folder),
// ERROR_BAD_EXE_FORMAT (not executable), ERROR_DIRECTORY (a bad current
// directory), ERROR_INVALID_PARAMETER (a block without
// CREATE_UNICODE_ENVIRONMENT, an unsupported attribute).
BOOL CreateProcessW(LPCWSTR application_name, LPWSTR command_line,
                    LPSECURITY_ATTRIBUTES process_attributes,
                    LPSECURITY_ATTRIBUTES thread_attributes,
                    BOOL inherit_handles, DWORD creation_flags,
                    LPVOID environment, LPCWSTR current_directory,
                    STARTUPINFOW* startup_info,
                    PROCESS_INFORMATION* process_information);

// As CreateProcessW, the child running with |token| (see
// SetTokenSummaryResolver).
BOOL CreateProcessAsUserW(HANDLE token, LPCWSTR application_name,
                          LPWSTR command_line,
                          LPSECURITY_ATTRIBUTES process_attributes,
                          LPSECURITY_ATTRIBUTES thread_attributes,
                          BOOL inherit_handles, DWORD creation_flags,
                          LPVOID environment, LPCWSTR current_directory,
                          STARTUPINFOW* startup_info,
                          PROCESS_INFORMATION* process_information);

inline constexpr DWORD LOGON_WITH_PROFILE = 0x1;
inline constexpr DWORD LOGON_NETCREDENTIALS_ONLY = 0x2;
BOOL CreateProcessWithTokenW(HANDLE token, DWORD logon_flags,
                             LPCWSTR application_name, LPWSTR command_line,
                             DWORD creation_flags, LPVOID environment,
                             LPCWSTR current_directory,
                             STARTUPINFOW* startup_info,
                             PROCESS_INFORMATION* process_information);

// Token handles belong to the security part of the stand-in; it tells the
// launcher which token a handle stands for. Without a resolver, or when it
// answers false, the launch fails with ERROR_INVALID_HANDLE.
using TokenSummaryResolver = bool (*)(HANDLE token,
                                      process_table::TokenSummary* summary);
void SetTokenSummaryResolver(TokenSummaryResolver resolver);

// The token summary of the process behind |process| (for OpenProcessToken
// of another process). FALSE with the last error set for a bad handle.
BOOL GetProcessTokenSummary(HANDLE process,
                            process_table::TokenSummary* summary);

// Starts a suspended process's main thread, or lets a thread of this
// process that SuspendThread stopped (win32/kernel32/thread_suspension.h)
// run again once its count reaches zero. Returns the previous suspend count,
// 0 when it was running, or (DWORD)-1 with the last error set: for a
// suspended child that has ended meanwhile (terminated, killed),
// ERROR_ACCESS_DENIED; when what was given to it (start_calls.h) cannot
// reach it whole, the error of that, the child then held or ended, never
// started without it.
DWORD ResumeThread(HANDLE thread);

// ---- Start-up information
// A child learns what its launch's STARTUPINFOW asked for (dwFlags,
// wShowWindow, lpDesktop) through this setting, which is not inherited
// further.
inline constexpr char kStartupInfoVariable[] = "WIN32_STARTUP_INFO";
// The start-up information the current process was launched with: cb,
// dwFlags, wShowWindow and lpDesktop (null when none was given); the rest
// is zero. A process started from a Linux shell gets zero flags.
void GetStartupInfoW(STARTUPINFOW* info);

// ---- Identity and queries
// ERROR_INVALID_PARAMETER for an id that names no process of the machine
// (or 0); ERROR_ACCESS_DENIED when a process that is not elevated asks an
// elevated one for more than SYNCHRONIZE and
// PROCESS_QUERY_LIMITED_INFORMATION.
HANDLE OpenProcess(DWORD desired_access, BOOL inherit_handle, DWORD pid);
// 0 with ERROR_INVALID_HANDLE for a handle that is not a process.
DWORD GetProcessId(HANDLE process);
// STILL_ACTIVE (259) while the process runs.
BOOL GetExitCodeProcess(HANDLE process, DWORD* exit_code);
// Records |exit_code| and ends the process; for the current process it does
// not return. ERROR_ACCESS_DENIED when the process has already ended or the
// handle lacks PROCESS_TERMINATE.
BOOL TerminateProcess(HANDLE process, UINT exit_code);
// Records |exit_code| and ends the current process. Buffered standard
// output is flushed; static destructors and at-exit callbacks do not run.
[[noreturn]] void ExitProcess(UINT exit_code);
// Creation and exit time (FILETIME), time spent in kernel and user mode.
BOOL GetProcessTimes(HANDLE process, FILETIME* creation_time,
                     FILETIME* exit_time, FILETIME* kernel_time,
                     FILETIME* user_time);
inline constexpr DWORD PROCESS_NAME_NATIVE = 0x1;
// |*size| is the buffer size in units on entry and the path length on
// success; ERROR_INSUFFICIENT_BUFFER when the path and its terminator do
// not fit.
BOOL QueryFullProcessImageNameW(HANDLE process, DWORD flags, LPWSTR buffer,
                                DWORD* size);
// The priority class is recorded, not applied to the host scheduler. 0 with
// the last error set for a bad handle.
DWORD GetPriorityClass(HANDLE process);
BOOL SetPriorityClass(HANDLE process, DWORD priority_class);

// ---- For the stand-in and tests
// The host pid of the process behind |process|, or 0.
int HostPidOfProcess(HANDLE process);

}  // namespace win32

#endif  // WIN32_KERNEL32_PROCESS_API_H_
