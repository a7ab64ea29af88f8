// Takes the set-up singleton for the machine's user-level target, as a
// set-up run would, and then, by its first argument:
//   acquire  exits 0 when it got the singleton, 60 when it did not;
//   hold     never lets go (the test kills it);
//   yield    lets go as soon as another set-up asks, then exits 0.
// With a second argument, the host path of a file it creates once it holds
// the singleton.
#include <unistd.h>

#include <fstream>
#include <memory>
#include <string>

#include "base/command_line.h"
#include "base/files/file_path.h"
#include "base/time/time.h"
#include "installer/product/install_details.h"
#include "installer/setup/installer_state.h"
#include "installer/setup/setup_singleton.h"
#include "installer/util/initial_preferences.h"
#include "installer/util/installation_state.h"

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  const std::string mode = argv[1];
  const base::CommandLine command_line(base::FilePath(u"C:\\setup.exe"));
  installer::SetProcessInstallDetails(
      installer::MakeInstallDetails(command_line, /*system_level=*/false));
  const installer::InitialPreferences preferences("{}");
  installer::InstallationState installation_state;
  installation_state.Initialize();
  installer::InstallerState installer_state;
  installer_state.Initialize(command_line, preferences, installation_state);

  std::unique_ptr<installer::SetupSingleton> singleton =
      installer::SetupSingleton::Acquire(command_line, preferences,
                                         &installation_state, &installer_state);
  if (!singleton) return 60;
  if (argc > 2) std::ofstream(argv[2]) << getpid();
  if (mode == "acquire") return 0;
  if (mode == "hold") {
    for (;;) pause();
  }
  if (mode == "yield") {
    // Bounded, so a broken interrupt fails the test instead of hanging it.
    for (int i = 0; i < 600; ++i) {
      if (singleton->WaitForInterrupt(base::Milliseconds(100))) return 0;
    }
    return 3;
  }
  return 2;
}
