/*
 * Test helpers for installer tests: running child processes with injected platform faults, reading
 * and trimming the product state key, and InstallFixture. The fixture builds install details,
 * preferences, the installation as found and the installer state for a chosen level. InitStates
 * must run before the other members, because they read installer_state_, target_ and source_.
 * MakeSource writes a fake unpacked tree, MakeContext wraps it with the current and new versions,
 * and InstallVersion runs the install list over it and rebuilds the states so the next step sees
 * the new install. Tree and ProductScope let tests compare the machine before and after.
 */
#include "installer/setup/test/install_fixture.h"

#include <stdlib.h>

#include <string>

#include "base/command_line.h"
#include "base/files/file_enumerator.h"
#include "base/files/file_util.h"
#include "base/files/file_util_delete_copy_move.h"
#include "base/process/launch.h"
#include "base/process/process.h"
#include "base/strings/utf_string_conversions.h"
#include "base/win/registry.h"
#include "installer/product/install_details.h"
#include "installer/setup/install_worker.h"
#include "installer/util/install_util.h"
#include "installer/util/work_item.h"
#include "installer/util/work_item_list.h"
#include "win32/advapi32/registry.h"
#include "win32/test/machine_access.h"
#include "win32/types.h"

namespace installer::test {

// Uses EXPECT, not ASSERT, so an invalid process is reported but still goes on to the timed wait.
int WaitForExitCode(base::Process& process) {
  EXPECT_TRUE(process.IsValid());
  int exit_code = -1;
  if (!process.WaitForExitWithTimeout(base::Seconds(60), &exit_code)) {
    process.Terminate(1, true);
    return -1;
  }
  return exit_code;
}

int RunWithFaults(const std::u16string& command, const char* faults) {
  // The child's platform layer reads its faults from the host's environment
  // as it starts.
  if (*faults) setenv(win32::fault::kFaultsVariable, faults, 1);
  base::Process process = base::LaunchProcess(command, base::LaunchOptions());
  unsetenv(win32::fault::kFaultsVariable);
  return WaitForExitCode(process);
}

std::u16string InstallArchiveSwitch(const char* host_path) {
  // Converts the host path to a Windows path and quotes it, so a path with spaces stays one
  // argument.
  return u"--install-archive=\"" + win32::ToWindowsPath(host_path) + u"\"";
}

namespace {

void WriteFileOrFail(const base::FilePath& path, const std::string& contents) {
  // Creates the parent first, so any nested path in the fake tree takes one call. An ASSERT
  // failure returns only from this helper, not from the calling test.
  ASSERT_TRUE(base::CreateDirectory(path.DirName())) << path;
  ASSERT_TRUE(base::WriteFile(path, contents)) << path;
}

}  // namespace

std::string ProductStateValue(win32::HKEY root, const char16_t* name) {
  base::win::RegistryKey key;
  // Opens the key in the 32-bit view; a nonzero result, such as an absent key, gives "missing".
  if (key.Open(root, GetProductStateKeyPath().c_str(),
               win32::KEY_QUERY_VALUE | win32::KEY_WOW64_32KEY) != 0) {
    return "missing";
  }
  win32::DWORD number = 0;
  // Tries the DWORD read first; a string value fails it and falls through to ReadValue. For
  // example, a DWORD 5 gives "5".
  if (key.ReadValueDW(name, &number) == 0) return std::to_string(number);
  std::u16string text;
  if (key.ReadValue(name, &text) == 0) return base::UTF16ToUTF8(text);
  return "missing";
}

void DropDowngradeCleanupThreshold(win32::HKEY root) {
  // Uses a temporary key opened with set access; the DeleteValue result is not checked.
  base::win::RegistryKey(root, GetProductStateKeyPath().c_str(),
                         win32::KEY_SET_VALUE | win32::KEY_WOW64_32KEY)
      .DeleteValue(u"CleanInstallRequiredForVersionBelow");
}

InstallFixture::InstallFixture() = default;
InstallFixture::~InstallFixture() = default;

void InstallFixture::InitStates(const InstallOptions& options) {
  options_ = options;
  // Releases the old objects before building new ones, so the previous scoped install details end
  // before the new ones begin.
  context_.reset();
  details_.reset();
  token_.reset();
  // A per-user run gets no token override.
  if (options.system_level) {
    token_ = std::make_unique<win32::test::ScopedTokenSettings>(
        win32::test::AdministratorSettings(/*elevated=*/true));
  }
  details_ = std::make_unique<ScopedInstallDetails>(options.system_level);
  auto flag = [](bool value) { return value ? "true" : "false"; };
  // For example, options with only system_level set give {"distribution": {"system_level": true,
  // "verbose_logging": false, "msi": false, "allow_downgrade": false}}.
  prefs_ = std::make_unique<InitialPreferences>(
      std::string("{\"distribution\": {\"system_level\": ") +
      flag(options.system_level) + ", \"verbose_logging\": " +
      flag(options.verbose_logging) + ", \"msi\": " + flag(options.msi) +
      ", \"allow_downgrade\": " + flag(options.allow_downgrade) + "}}");
  found_state_ = std::make_unique<InstallationState>();
  // Reads what is installed now, so calling InitStates again after an install picks up the new
  // version.
  found_state_->Initialize();
  installer_state_ = std::make_unique<InstallerState>();
  installer_state_->Initialize(base::CommandLine(setup_path_), *prefs_,
                               *found_state_);
  target_ = installer_state_->target_path();
  // temp_ and source_ sit beside the target. For example, a target P\App gives P\Temp and
  // P\Temp\source\Lumora-bin.
  ASSERT_FALSE(target_.empty());
  temp_ = target_.DirName().Append(u"Temp");
  source_ = temp_.Append(u"source").Append(u"Lumora-bin");
}

void InstallFixture::MakeSource(const std::string& version) {
  const base::FilePath version_dir = source_.AppendASCII(version);
  WriteFileOrFail(version_dir.Append(u"lumora.dll"), "dll " + version);
  WriteFileOrFail(version_dir.Append(u"Locales").Append(u"en-US.pak"),
                  "pak " + version);
  WriteFileOrFail(source_.Append(u"lumora.exe"), "exe " + version);
  WriteFileOrFail(source_.Append(u"lumora_proxy.exe"), "proxy " + version);
  // Clearing write_setup_ keeps a real program at setup_path_ from being overwritten.
  if (write_setup_) WriteFileOrFail(setup_path_, "setup " + version);
}

const InstallContext& InstallFixture::MakeContext(const std::string& version,
                                                  uint32_t size_kib) {
  // Removes any clean-up request the previous install stored before the context is built.
  DropDowngradeCleanupThreshold(installer_state_->root_key());
  current_version_ = installer_state_->GetCurrentVersion(*found_state_);
  new_version_ = base::Version(version);
  // Replaces any previous context; the returned reference stays valid until the next MakeContext
  // or InitStates, which resets context_.
  context_ = std::make_unique<InstallContext>(
      *installer_state_, *found_state_, setup_path_, current_version_, source_,
      temp_, new_version_, size_kib);
  return *context_;
}

void InstallFixture::InstallVersion(const std::string& version) {
  MakeSource(version);
  std::unique_ptr<WorkItemList> list = WorkItem::CreateWorkItemList();
  AddInstallWorkItems(MakeContext(version), list.get());
  // The list is destroyed before temp_ is deleted.
  ASSERT_TRUE(list->Do()) << version;
  list.reset();
  ASSERT_TRUE(base::DeletePathRecursively(temp_));
  DropDowngradeCleanupThreshold(installer_state_->root_key());
  // Rebuilding the states with the same options makes the version just installed the current one
  // for the next MakeContext or InstallVersion.
  InitStates(options_);
}

std::map<std::u16string, std::string>
InstallFixture::Tree(const base::FilePath& dir) {
  std::map<std::u16string, std::string> tree;
  base::FileEnumerator entries(dir, /*recursive=*/true,
                               base::FileEnumerator::TYPE_FILES |
                                   base::FileEnumerator::TYPE_DIRECTORIES);
  for (base::FilePath path = entries.Next(); !path.empty();
       path = entries.Next()) {
    base::FilePath relative;
    dir.AppendRelativePath(path, &relative);
    std::string contents = "<dir>";
    if (!base::DirectoryExists(path)) base::ReadFileToString(path, &contents);
    tree[relative.value()] = contents;
  }
  return tree;
}

SnapshotScope InstallFixture::ProductScope() const {
  const win32::HKEY root = installer_state_->root_key();
  SnapshotScope scope;
  // The parent of the target holds the run's temporary directory too.
  scope.directories = {target_.DirName()};
  // The set-up file's directory joins the snapshot only when the fixture writes that file itself.
  if (write_setup_) scope.directories.push_back(setup_path_.DirName());
  // The state and uninstall keys use the 32-bit view; the CLSID key uses the default view.
  scope.keys = {{root, GetProductStateKeyPath(), win32::KEY_WOW64_32KEY},
                {root, GetUninstallKeyPath(), win32::KEY_WOW64_32KEY},
                {root, InstallUtil::GetClsidKeyPath(), 0}};
  return scope;
}

}  // namespace installer::test
