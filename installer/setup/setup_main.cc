// The set-up executable: its entry builds the process-wide state every
// operation shares, checks the processor and the operating system, hands
// over to the operation dispatch and ends the process with the status.
#include <memory>
#include <optional>
#include <string>

#include "base/at_exit.h"
#include "base/command_line.h"
#include "base/files/file_path.h"
#include "base/logging.h"
#include "base/metrics/persistent_histogram_storage.h"
#include "base/process/memory.h"
#include "base/strings/utf_string_conversions.h"
#include "base/win/crt_trap_handlers.h"
#include "base/win/resource_exhaustion.h"
#include "base/win/scoped_com_initializer.h"
#include "base/win/scoped_handle_verifier.h"
#include "common/lumora_paths.h"
#include "installer/setup/installer_crash_reporting.h"
#include "installer/setup/installer_state.h"
#include "installer/setup/operation_dispatch.h"
#include "installer/setup/run_as_crash_handler.h"
#include "installer/setup/setup_util.h"
#include "installer/util/initial_preferences.h"
#include "installer/util/install_details_from_prefs.h"
#include "installer/util/install_status.h"
#include "installer/util/install_util.h"
#include "installer/util/installation_state.h"
#include "installer/util/logging_installer.h"
#include "installer/util/string_table.h"
#include "win32/kernel32/command_line.h"
#include "win32/kernel32/handles.h"
#include "win32/kernel32/last_error.h"
#include "win32/kernel32/process_api.h"
#include "win32/types.h"

namespace {

void EmptyResourceExhaustedHandler() {}

// Keeps the record of a failed termination on the stack where a debugger
// or a dump finds it; out of line so the record cannot be optimised away.
[[gnu::noinline]] void KeepTerminationRecord(const win32::DWORD* record) {
  asm volatile("" : : "r"(record) : "memory");
}

}  // namespace

int wWinMain(win32::HINSTANCE, win32::HINSTANCE, win32::LPWSTR, int) {
  // Starts as the unsupported-processor status and keeps it only when the SSE3 check fails, since
  // every other path assigns its own status.
  int exit_code = installer::kCpuNotSupported;
  if (installer::ProcessorHasSse3()) {
    // Declared outside the block that holds the AtExitManager, so the storage outlives it and is
    // destroyed only after the at-exit callbacks have run.
    base::PersistentHistogramStorage storage(
        "SetupMetrics",
        base::PersistentHistogramStorage::StorageDirManagement::kUseExisting);
    {
      // Must exist before CommandLine and anything else that registers at-exit callbacks; those
      // run when the inner block closes.
      base::AtExitManager exit_manager;
      base::CommandLine::Init();
      const base::CommandLine& command_line =
          *base::CommandLine::ForCurrentProcess();
      // With a type of crashpad-handler the process only runs the crash handler and records no
      // metrics.
      const std::string process_type = command_line.GetSwitchValueASCII("type");
      if (process_type == "crashpad-handler") {
        storage.Disable();
        exit_code = installer::RunAsCrashHandler(
            command_line, base::FilePath(), "type", "user-data-dir");
      } else {
        lumora::RegisterBrowserPathProvider();
        // Logging is set up from these preferences before the command line is first logged, so
        // that line goes to the configured log.
        const installer::InitialPreferences& preferences =
            installer::InitialPreferences::ForCurrentProcess();
        installer::InitLogging(preferences);
        VLOG(1) << "Command Line: "
                << base::UTF16ToUTF8(command_line.GetCommandLineString());
        installer::InitializeInstallDetailsFromPrefs(command_line, preferences);
        bool system_install = false;
        preferences.GetBool(installer::initial_preferences::kSystemLevel,
                            &system_install);
        VLOG(1) << "system install is " << system_install;

        installer::InstallationState installation_state;
        installation_state.Initialize();
        installer::InstallerState installer_state;
        // The installer state is built from the already-initialised installation state, so the two
        // Initialize calls must stay in this order.
        installer_state.Initialize(command_line, preferences,
                                   installation_state);
        // The metrics directory can be set only here, once the installer state knows its target
        // path.
        storage.SetStorageBaseDir(installer_state.target_path());

        installer::ConfigureInstallerCrashReporting(preferences,
                                                    installer_state);
        installer::SetInstallerCrashKeys(installer_state);
        installer::SetSwitchCrashKeys(command_line);

        // Installed after crash reporting is configured; heap corruption, out-of-memory, Abseil
        // aborts and CRT traps end the process from here on.
        base::EnableTerminationOnHeapCorruption();
        base::EnableTerminationOnOutOfMemory();
        logging::RegisterAbseilAbortHook();
        base::win::InstallCrtTrapHandlers();
        base::win::DisableHandleVerifier();

        const bool uninstall = command_line.HasSwitch("uninstall");
        // An uninstall records no metrics, since no storage is kept for it.
        if (uninstall) storage.Disable();

        // Kept optional so COM is initialised only on a supported operating system and can be
        // released by hand further down.
        std::optional<base::win::ScopedComInitializer> com;
        if (!installer::InstallUtil::IsOsSupported()) {
          LOG(ERROR) << "Lumora only supports Windows 10 or later.";
          installer_state.WriteInstallerResult(
              installer::kOsNotSupported, installer::kMessageOsNotSupported,
              nullptr);
          exit_code = installer::kOsNotSupported;
        } else {
          // An out-of-memory answer of the COM start must come back here
          // as a failure instead of ending the process.
          base::win::SetOnResourceExhaustedFunction(
              &EmptyResourceExhaustedHandler);
          com.emplace();
          // Restoring the default right after the COM start limits the empty handler to that one
          // call.
          base::win::SetOnResourceExhaustedFunction(nullptr);
          if (!com->Succeeded()) {
            installer_state.WriteInstallerResult(
                installer::kOsError, installer::kMessageOsError, nullptr);
            exit_code = installer::kOsError;
          } else {
            // The inputs hold pointers to locals of this block, so they are valid only for the
            // duration of the dispatch call.
            installer::DispatchInputs inputs;
            inputs.command_line = &command_line;
            inputs.preferences = &preferences;
            inputs.installation_state = &installation_state;
            inputs.installer_state = &installer_state;
            inputs.system_install = system_install;
            inputs.uninstall = uninstall;
            inputs.storage = &storage;
            exit_code = installer::DispatchOperation(inputs);
          }
        }
        // Releases COM while the states, preferences and the exit manager are still alive.
        com.reset();
      }
    }
  }

  // Cleared so the error code stored in the record comes only from TerminateProcess.
  win32::SetLastError(0);
  const win32::BOOL terminated =
      win32::TerminateProcess(win32::GetCurrentProcess(), exit_code);
  // Execution reaches here only if TerminateProcess returned; the record keeps the exit code, its
  // result and the last error between two constant values.
  const win32::DWORD record[5] = {
      0xDEADBECF, static_cast<win32::DWORD>(exit_code),
      static_cast<win32::DWORD>(terminated), win32::GetLastError(), 0xDEADBEDF};
  KeepTerminationRecord(record);
  // Returned only after a failed termination, so the caller still gets the status.
  return exit_code;
}

int main() {
  // Forwards the process command line; wWinMain ignores all four of its parameters and reads the
  // command line through base::CommandLine.
  return wWinMain(nullptr, nullptr,
                  const_cast<win32::LPWSTR>(win32::GetCommandLineW()), 0);
}
