// The set-up's own command line, as another program or a user may start it
// with anything: the start-up reads it (the preferences it names and the
// switches that fold into them, the install details, the installation and
// installer states) and the dispatch picks and runs one operation. Every
// run ends with an exit code; none fails a check or touches memory outside
// what it owns. The inputs share one machine (a fresh one for each would
// cost seconds), so an input may find what an earlier one installed; no
// process is ever started (the operations that would start one see the
// launch fail).
//
// Input: the command line as UTF-8, program first, as GetCommandLineW would
// give it.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "base/at_exit.h"
#include "base/command_line.h"
#include "base/files/file_path.h"
#include "base/files/file_util.h"
#include "base/logging.h"
#include "base/strings/utf_string_conversions.h"
#include "fuzz/fuzz_check.h"
#include "fuzz/fuzz_machine.h"
#include "installer/product/install_details.h"
#include "installer/product/test/scoped_install_details.h"
#include "installer/setup/installer_state.h"
#include "installer/setup/operation_dispatch.h"
#include "installer/setup/repeat_delete_old_versions.h"
#include "installer/util/initial_preferences.h"
#include "installer/util/install_details_from_prefs.h"
#include "installer/util/installation_state.h"
#include "win32/errors.h"
#include "win32/test/machine_access.h"

namespace {

// Longer command lines only repeat what a shorter one shows.
constexpr size_t kMaxCommandLine = 4096;

// The old-version deletion first gives the updating process 15 s to go and
// waits minutes between its retries; a run that fuzzes it must not sit in
// those waits (a 10 s run would stop on its own seed), so they shrink to
// a few milliseconds at most.
constexpr int kDeleteOldVersionsWaitDivisor = 100'000;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // Operations log their failures at length; only what ends a run matters.
  logging::SetMinLogLevel(logging::LOGGING_FATAL);
  // A few operations ask the process's own command line (the fuzzer's).
  base::CommandLine::Init();
  fuzz::UseTemporaryMachine();
  win32::fault::Inject("CreateProcessW", win32::ERROR_ACCESS_DENIED);
  installer::SetDeleteOldVersionsWaitDivisorForTesting(
      kDeleteOldVersionsWaitDivisor);
  // A preferences file the command line may name.
  FUZZ_CHECK(base::CreateDirectory(base::FilePath(u"C:\\fuzz")));
  FUZZ_CHECK(base::WriteFile(
      base::FilePath(u"C:\\fuzz\\initial_preferences"),
      R"({"distribution": {"system_level": true, "do_not_launch_lumora": true,
          "program_files_dir": "C:\\Program Files", "log_file": "C:\\fuzz\\l"}})"));
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > kMaxCommandLine) return 0;
  std::u16string text;
  if (!base::UTF8ToUTF16(reinterpret_cast<const char*>(data), size, &text))
    return 0;
  text.resize(std::min(text.size(), text.find(u'\0')));

  {
    base::AtExitManager exit_manager;
    const base::CommandLine command_line = base::CommandLine::FromString(text);
    const installer::InitialPreferences preferences(command_line);
    installer::ScopedInstallDetails details(
        installer::MakeInstallDetailsFromPrefs(command_line, preferences));
    bool system_install = false;
    preferences.GetBool(installer::initial_preferences::kSystemLevel,
                        &system_install);
    installer::InstallationState installation_state;
    installation_state.Initialize();
    installer::InstallerState installer_state;
    installer_state.Initialize(command_line, preferences, installation_state);

    installer::DispatchInputs inputs;
    inputs.command_line = &command_line;
    inputs.preferences = &preferences;
    inputs.installation_state = &installation_state;
    inputs.installer_state = &installer_state;
    inputs.system_install = system_install;
    inputs.uninstall = command_line.HasSwitch("uninstall");
    installer::DispatchOperation(inputs);
  }
  return 0;
}
