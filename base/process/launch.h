// Starting child processes: from a command line under a set of options
// (inherited handles, standard handles, job, environment, token), or
// elevated through the shell.
#ifndef BASE_PROCESS_LAUNCH_H_
#define BASE_PROCESS_LAUNCH_H_

#include <cstdint>
#include <string>
#include <vector>

#include "base/files/file_path.h"
#include "base/process/environment_block.h"
#include "base/process/process.h"
#include "win32/types.h"

namespace base {

class CommandLine;

struct LaunchOptions {
  enum class Inherit : uint32_t {
    // Only the handles listed in handles_to_inherit.
    kSpecific = 0,
    // Every inheritable handle.
    kAll = 1,
  };

  LaunchOptions();
  LaunchOptions(const LaunchOptions&);
  LaunchOptions& operator=(const LaunchOptions&);
  ~LaunchOptions();

  // Wait without limit for the child to exit before returning.
  bool wait = false;
  // The child's working directory; empty: the parent's.
  FilePath current_directory;
  // Show the child's first window hidden.
  bool start_hidden = false;
  // Launch through the shell's "runas" verb; only start_hidden and wait
  // apply then.
  bool elevated = false;
  // No busy cursor while the child starts.
  bool feedback_cursor_off = false;
  Inherit inherit_mode = Inherit::kSpecific;
  // The exact handles the child inherits; they are made inheritable.
  std::vector<win32::HANDLE> handles_to_inherit;
  // Launch as the user of this token, with that user's default environment.
  win32::HANDLE as_user = nullptr;
  // Launch with this token, which must be the current process's user's.
  win32::HANDLE same_user_token = nullptr;
  // Start the child on the empty desktop name.
  bool empty_desktop = false;
  // The job object the child is assigned to.
  win32::HANDLE job_handle = nullptr;
  // Standard handles of the child; they need handle inheritance.
  win32::HANDLE stdin_handle = nullptr;
  win32::HANDLE stdout_handle = nullptr;
  win32::HANDLE stderr_handle = nullptr;
  // Create the child outside this process's job.
  bool force_breakaway_from_job = false;
  // Let the child take the foreground window.
  bool grant_foreground_privilege = false;
  // Switch off user-mode shadow stacks for the child (where supported).
  bool disable_shadow_stacks = false;
  // Variables to set in the child; an empty value removes one.
  EnvironmentMap environment;
  // Start from an empty environment instead of the parent's.
  bool clear_environment = false;
};

// Launches |cmdline| (the quoted program and its arguments).
Process LaunchProcess(const CommandLine& cmdline, const LaunchOptions& options);

// Launches the command line text |cmdline|. Invalid on failure, with the
// failing call's last error.
Process LaunchProcess(const std::u16string& cmdline,
                      const LaunchOptions& options);

// Launches |cmdline| through the shell's "runas" verb. Invalid when the user
// declines (last error ERROR_CANCELLED) or the launch fails.
Process LaunchElevatedProcess(const CommandLine& cmdline, bool start_hidden,
                              bool wait);

}  // namespace base

#endif  // BASE_PROCESS_LAUNCH_H_
