/*
 * Starts child processes. LaunchProcess fills a startup-information record: an attribute list for
 * inherited handles and the shadow-stack mitigation, window and standard-handle settings, and an
 * environment block when one is wanted. It then creates the process under a token given with
 * as_user, under a same-user token, or as the current process. After creation it optionally places
 * the child in a job, grants it the foreground, and waits for it to exit. Elevated launches go to
 * LaunchElevatedProcess, which uses the shell's "runas" verb instead. Every failure path returns
 * an empty Process.
 */
#include "base/process/launch.h"

#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "base/check.h"
#include "base/command_line.h"
#include "base/threading/scoped_blocking_call.h"
#include "base/threading/scoped_may_load_library_at_background_priority.h"
#include "base/trace_event/trace_event.h"
#include "base/win/access_token.h"
#include "base/win/process_information.h"
#include "base/win/scoped_handle.h"
#include "base/win/startup_information.h"
#include "base/win/windows_version.h"
#include "win32/kernel32/handles.h"
#include "win32/kernel32/jobs.h"
#include "win32/kernel32/last_error.h"
#include "win32/kernel32/process_api.h"
#include "win32/shell32/shell_execute.h"
#include "win32/kernel32/synch.h"
#include "win32/userenv/user_environment.h"
#include "win32/user32/window_focus.h"

namespace base {

namespace {

// The 16-byte mitigation policy value: only "user-mode shadow stacks always
// off" (bit 29 of the second word) is set.
constexpr uint64_t kShadowStacksAlwaysOff = uint64_t{1} << 29;

// The mitigation policy attribute is set only on builds newer than Windows 10 build 18363.
bool ShadowStacksCanBeDisabled() {
  return win::GetWindowsVersion() > win::WindowsVersion::kWin10Build18363;
}

// Keeps the thread's last error across clean-up calls.
class PreserveLastError {
 public:
  // Captures the thread's last error when constructed and restores it when destroyed, so the error
  // from a failed launch step is still there for the caller after clean-up calls that may
  // overwrite it.
  PreserveLastError() : error_(win32::GetLastError()) {}
  ~PreserveLastError() { win32::SetLastError(error_); }

 private:
  const win32::DWORD error_;
};

// Whether |token| belongs to the user of the current process.
bool IsSameUserToken(win32::HANDLE token) {
  // Either token failing to open or read gives false, so the launch is refused.
  std::optional<win::AccessToken> current =
      win::AccessToken::FromCurrentProcess();
  if (!current) return false;
  std::optional<win::AccessToken> other = win::AccessToken::FromToken(token);
  if (!other) return false;
  return current->User() == other->User();
}

}  // namespace

LaunchOptions::LaunchOptions() = default;
LaunchOptions::LaunchOptions(const LaunchOptions&) = default;
LaunchOptions& LaunchOptions::operator=(const LaunchOptions&) = default;
LaunchOptions::~LaunchOptions() = default;

// An elevated launch needs the program and its arguments apart, so it keeps the CommandLine;
// otherwise the line is flattened to one string.
Process LaunchProcess(const CommandLine& cmdline,
                      const LaunchOptions& options) {
  if (options.elevated) {
    return LaunchElevatedProcess(cmdline, options.start_hidden, options.wait);
  }
  return LaunchProcess(cmdline.GetCommandLineString(), options);
}

Process LaunchProcess(const std::u16string& cmdline,
                      const LaunchOptions& options) {
  // The start of the command line stays on the stack for crash dumps.
  char16_t program_name[200];
  // At most 199 characters are copied, leaving room for the terminator in the 200-character
  // buffer.
  const size_t copied = std::min<size_t>(cmdline.size(), 199);
  std::copy_n(cmdline.data(), copied, program_name);
  program_name[copied] = 0;
  // The empty asm takes the buffer as an input and clobbers memory, so the compiler cannot drop
  // the copy as dead stores.
  asm volatile("" : : "r"(program_name) : "memory");

  // Callers holding only a string reach elevation here, so the string is parsed back into a
  // CommandLine.
  if (options.elevated) {
    return LaunchElevatedProcess(CommandLine::FromString(cmdline),
                                 options.start_hidden, options.wait);
  }

  TRACE_EVENT("base", "LaunchProcess");
  ScopedMayLoadLibraryAtBackgroundPriority priority(FROM_HERE, nullptr);

  // The attribute list is sized for exactly the attributes that will be set: 0, 1 or 2.
  const bool disable_shadow_stacks =
      options.disable_shadow_stacks && ShadowStacksCanBeDisabled();
  win32::DWORD attribute_count = 0;
  if (!options.handles_to_inherit.empty()) ++attribute_count;
  if (disable_shadow_stacks) ++attribute_count;

  // Attribute values must live until the process is created.
  win::StartupInformation startup_info_wrapper;
  // Sets only bit 29 of the second word (0x20000000). The array must outlive process creation
  // because the attribute list refers to it.
  uint64_t mitigation_policy[2] = {0, kShadowStacksAlwaysOff};
  win32::DWORD flags = 0;
  // EXTENDED_STARTUPINFO_PRESENT makes process creation read the attribute list.
  if (attribute_count != 0) {
    if (!startup_info_wrapper.InitializeProcThreadAttributeList(
            attribute_count)) {
      return Process();
    }
    flags |= win32::EXTENDED_STARTUPINFO_PRESENT;
  }
  if (disable_shadow_stacks &&
      !startup_info_wrapper.UpdateProcThreadAttribute(
          win32::PROC_THREAD_ATTRIBUTE_MITIGATION_POLICY, mitigation_policy,
          sizeof(mitigation_policy))) {
    return Process();
  }

  bool inherit_handles = options.inherit_mode == LaunchOptions::Inherit::kAll;
  std::vector<win32::HANDLE> handles = options.handles_to_inherit;
  if (!handles.empty()) {
    // The attribute's byte size must fit in 32 bits. With 8-byte handles, more than 536,870,911
    // handles are refused.
    if (handles.size() > UINT32_MAX / sizeof(win32::HANDLE)) return Process();
    // Every listed handle is made inheritable; PCHECK stops the process, reporting the last error,
    // if that fails.
    for (win32::HANDLE handle : handles) {
      PCHECK(win32::SetHandleInformation(handle, win32::HANDLE_FLAG_INHERIT,
                                         win32::HANDLE_FLAG_INHERIT));
    }
    if (!startup_info_wrapper.UpdateProcThreadAttribute(
            win32::PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handles.data(),
            handles.size() * sizeof(win32::HANDLE))) {
      return Process();
    }
    // Handles are inherited only when inheritance is on, and the handle list then limits
    // inheritance to the listed handles.
    inherit_handles = true;
  }

  win32::STARTUPINFOW* startup_info = startup_info_wrapper.startup_info();
  // Declared at function scope so the desktop string outlives process creation.
  char16_t empty_desktop[] = u"";
  if (options.feedback_cursor_off) {
    startup_info->dwFlags |= win32::STARTF_FORCEOFFFEEDBACK;
  }
  if (options.empty_desktop) startup_info->lpDesktop = empty_desktop;
  // The show-window setting is always applied, so the child's first window is either hidden or
  // shown normally.
  startup_info->dwFlags |= win32::STARTF_USESHOWWINDOW;
  startup_info->wShowWindow =
      options.start_hidden ? win32::SW_HIDE : win32::SW_SHOWNORMAL;

  // A stdin handle needs either an explicit handle list or both stdout and stderr handles; a
  // stdout or stderr handle without stdin needs a handle list.
  if (options.stdin_handle) {
    CHECK(!options.handles_to_inherit.empty() ||
          (options.stdout_handle && options.stderr_handle));
  } else if (options.stdout_handle || options.stderr_handle) {
    CHECK(!options.handles_to_inherit.empty());
  }
  if (options.stdin_handle || options.stdout_handle || options.stderr_handle) {
    startup_info->dwFlags |= win32::STARTF_USESTDHANDLES;
    startup_info->hStdInput = options.stdin_handle;
    startup_info->hStdOutput = options.stdout_handle;
    startup_info->hStdError = options.stderr_handle;
  }

  if (options.force_breakaway_from_job) {
    flags |= win32::CREATE_BREAKAWAY_FROM_JOB;
  }
  // Null lets the child start in the parent's current directory.
  const char16_t* current_directory =
      options.current_directory.empty()
          ? nullptr
          : options.current_directory.value().c_str();
  // CreateProcessW may write into the command-line buffer, so it is given a private copy.
  std::u16string writable_cmdline = cmdline;

  win32::PROCESS_INFORMATION temp_process_info = {};
  // The as_user token and same_user_token exclude each other. With as_user, the environment is
  // built for that token's user, not altered from the parent's.
  if (options.as_user) {
    CHECK(!options.same_user_token);
    flags |= win32::CREATE_UNICODE_ENVIRONMENT;
    void* environment_block = nullptr;
    if (!win32::CreateEnvironmentBlock(&environment_block, options.as_user,
                                       win32::FALSE)) {
      return Process();
    }
    const bool launched = win32::CreateProcessAsUserW(
        options.as_user, nullptr, writable_cmdline.data(), nullptr, nullptr,
        inherit_handles, flags, environment_block, current_directory,
        startup_info, &temp_process_info);
    {
      // Keeps the last error from process creation across DestroyEnvironmentBlock.
      PreserveLastError keep_error;
      win32::DestroyEnvironmentBlock(environment_block);
    }
    if (!launched) return Process();
  } else {
    std::u16string environment_block;
    void* environment = nullptr;
    // Without these options, environment stays null and the child gets the parent's environment.
    // clear_environment starts from an empty block, so only the changes that have values are
    // written.
    if (options.clear_environment || !options.environment.empty()) {
      environment_block = AlterEnvironment(
          options.clear_environment ? std::u16string() : GetEnvironmentBlock(),
          options.environment);
      environment = environment_block.data();
      flags |= win32::CREATE_UNICODE_ENVIRONMENT;
    }
    bool launched;
    if (options.same_user_token) {
      // A token of any other user is refused before any process is created.
      if (!IsSameUserToken(options.same_user_token)) return Process();
      launched = win32::CreateProcessAsUserW(
          options.same_user_token, nullptr, writable_cmdline.data(), nullptr,
          nullptr, inherit_handles, flags, environment, current_directory,
          startup_info, &temp_process_info);
    } else {
      launched = win32::CreateProcessW(nullptr, writable_cmdline.data(),
                                       nullptr, nullptr, inherit_handles, flags,
                                       environment, current_directory,
                                       startup_info, &temp_process_info);
    }
    if (!launched) return Process();
  }
  win::ProcessInformation process_info(temp_process_info);

  // If joining the job fails, the child is terminated with exit code 1 and waited for. The last
  // error from AssignProcessToJobObject is kept for the caller.
  if (options.job_handle &&
      !win32::AssignProcessToJobObject(options.job_handle,
                                       process_info.process_handle())) {
    // The child started running before it could join the job: it must not
    // stay behind outside of it.
    PreserveLastError keep_error;
    Process child(process_info.TakeProcessHandle());
    child.Terminate(1, /*wait=*/true);
    return Process();
  }

  if (options.grant_foreground_privilege) {
    // Lets the child bring its own windows to the foreground.
    win32::AllowSetForegroundWindow(GetProcId(process_info.process_handle()));
  }

  // The wait is unbounded; the child's handle is returned once it has exited.
  if (options.wait) {
    ScopedBlockingCall blocking(FROM_HERE, BlockingType::kMayBlock);
    win32::WaitForSingleObject(process_info.process_handle(), win32::INFINITE);
  }

  // The returned Process takes the process handle out of process_info.
  return Process(process_info.TakeProcessHandle());
}

Process LaunchElevatedProcess(const CommandLine& cmdline, bool start_hidden,
                              bool wait) {
  TRACE_EVENT("base", "LaunchElevatedProcess");
  const std::u16string file = cmdline.GetProgram().value();
  const std::u16string arguments = cmdline.GetArgumentsString();

  win32::SHELLEXECUTEINFOW shex_info = {};
  shex_info.cbSize = sizeof(shex_info);
  // SEE_MASK_NOCLOSEPROCESS asks the shell to return the new process's handle in hProcess.
  shex_info.fMask = win32::SEE_MASK_NOCLOSEPROCESS;
  // The active window is passed as the parent for any window the shell shows.
  shex_info.hwnd = win32::GetActiveWindow();
  shex_info.lpVerb = u"runas";
  shex_info.lpFile = file.c_str();
  shex_info.lpParameters = arguments.c_str();
  shex_info.lpDirectory = nullptr;
  shex_info.nShow = start_hidden ? win32::SW_HIDE : win32::SW_SHOWNORMAL;
  shex_info.hInstApp = nullptr;

  if (!win32::ShellExecuteExW(&shex_info)) return Process();
  // hProcess can be null even when the call succeeds, so the wait happens only when a handle came
  // back.
  if (wait && shex_info.hProcess) {
    ScopedBlockingCall blocking(FROM_HERE, BlockingType::kMayBlock);
    win32::WaitForSingleObject(shex_info.hProcess, win32::INFINITE);
  }
  // With no handle from the shell, the returned Process is empty even though ShellExecuteExW
  // succeeded.
  return Process(shex_info.hProcess);
}

}  // namespace base
