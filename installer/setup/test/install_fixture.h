// A machine prepared for one install or update: install details and
// installer state of a chosen level, the installation as found, and an
// unpacked tree of a chosen version in the run's temporary directory, laid
// out as the install road leaves it. Tests of the install list and of the
// install as a whole share it.
#ifndef INSTALLER_SETUP_TEST_INSTALL_FIXTURE_H_
#define INSTALLER_SETUP_TEST_INSTALL_FIXTURE_H_

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "base/files/file_path.h"
#include "base/version.h"
#include "installer/product/test/scoped_install_details.h"
#include "installer/setup/install_context.h"
#include "installer/setup/installer_state.h"
#include "installer/util/initial_preferences.h"
#include "installer/util/installation_state.h"
#include "installer/util/test/machine_snapshot.h"
#include "win32/test/scoped_token.h"
#include "win32/types.h"

namespace base {
class Process;
}

namespace installer::test {

// Waits up to a minute for |process| (a set-up or browser child) to end:
// its exit code, or -1 when it did not end in time, in which case it is
// ended so that no test leaves it running.
int WaitForExitCode(base::Process& process);

// Starts |command| (program included) with the platform faults that
// |faults| names, in the form of WIN32_FAULTS (none when empty), and waits
// for it as WaitForExitCode does.
int RunWithFaults(const std::u16string& command, const char* faults = "");

// The switch that has a set-up install the archive at |host_path| (a path
// of the host).
std::u16string InstallArchiveSwitch(const char* host_path);

struct InstallOptions {
  bool system_level = false;
  bool verbose_logging = false;
  bool msi = false;
  bool allow_downgrade = false;
};

// A value of the product state key under |root| (32-bit view) as text:
// strings as they are, DWORDs in decimal, "missing" when absent.
std::string ProductStateValue(win32::HKEY root, const char16_t* name);

// Every version the tests install is below the one for which an install
// asks the next one to run a downgrade clean-up, and the set-up copies of
// most tests are no programs: each later install would fail to run the
// clean-up that the previous one stored. Tests that are not about the
// clean-up (it has tests of its own) drop the request with this.
void DropDowngradeCleanupThreshold(win32::HKEY root);

class InstallFixture : public ::testing::Test {
 protected:
  InstallFixture();
  ~InstallFixture() override;

  // Makes install details, preferences, installation state and installer
  // state for |options|; reads what is installed now.
  void InitStates(const InstallOptions& options);

  // Writes the unpacked tree of |version| ("Lumora-bin\<version>\..." and
  // "Lumora-bin\lumora.exe") and a set-up executable whose contents name the
  // version.
  void MakeSource(const std::string& version);

  // The context for installing |version| over the current installation.
  const InstallContext& MakeContext(const std::string& version,
                                    uint32_t size_kib = 4321);

  // Installs |version| through the install list, removes the temporary
  // directory as the install road does, and reads the states again.
  void InstallVersion(const std::string& version);

  // Every file below |dir|, relative path to contents; directories map to
  // "<dir>".
  static std::map<std::u16string, std::string> Tree(const base::FilePath& dir);

  // The product's directories and registry keys at the fixture's level.
  SnapshotScope ProductScope() const;

  InstallOptions options_;
  // A machine-wide install runs as an elevated administrator.
  std::unique_ptr<win32::test::ScopedTokenSettings> token_;
  std::unique_ptr<ScopedInstallDetails> details_;
  std::unique_ptr<InitialPreferences> prefs_;
  std::unique_ptr<InstallationState> found_state_;
  std::unique_ptr<InstallerState> installer_state_;
  // MakeSource writes a set-up file here unless a test points it at a real
  // program and clears |write_setup_|.
  base::FilePath setup_path_{u"C:\\setup\\setup.exe"};
  bool write_setup_ = true;
  base::FilePath target_;
  base::FilePath temp_;
  base::FilePath source_;
  base::Version current_version_;
  base::Version new_version_;
  std::unique_ptr<InstallContext> context_;
};

}  // namespace installer::test

#endif  // INSTALLER_SETUP_TEST_INSTALL_FIXTURE_H_
