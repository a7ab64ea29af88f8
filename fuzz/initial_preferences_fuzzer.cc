// The initial-preferences file that an outer installer hands to the set-up
// (switch "installerdata"): any bytes are read as the file, with the
// switches that fold into it, and every preference the set-up reads is
// asked for; nothing fails, a value comes back only in its own type, and
// the install path stays inside the folders it may name.
//
// Input: one byte of switch choices, then the file's bytes.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/command_line.h"
#include "base/files/file_path.h"
#include "base/files/file_util.h"
#include "fuzz/fuzz_check.h"
#include "fuzz/fuzz_machine.h"
#include "installer/product/install_details.h"
#include "installer/util/initial_preferences.h"
#include "installer/util/install_details_from_prefs.h"
#include "installer/util/install_paths.h"

namespace {

namespace prefs = installer::initial_preferences;

constexpr char16_t kPreferencesPath[] = u"C:\\fuzz\\initial_preferences";

constexpr const char* kBooleans[] = {
    prefs::kAllowDowngrade,
    prefs::kCreateAllShortcuts,
    prefs::kDisableLogging,
    prefs::kDoNotCreateAnyShortcuts,
    prefs::kDoNotCreateDesktopShortcut,
    prefs::kDoNotCreateQuickLaunchShortcut,
    prefs::kDoNotCreateTaskbarShortcut,
    prefs::kDoNotLaunchLumora,
    prefs::kDoNotRegisterForUpdateLaunch,
    prefs::kMsi,
    prefs::kSystemLevel,
    prefs::kVerboseLogging,
};
constexpr const char* kStrings[] = {prefs::kLogFile, prefs::kMsiProductId,
                                    prefs::kProgramFilesDir};
// Switches that fold into the preferences.
constexpr const char16_t* kSwitches[] = {
    u" --system-level",   u" --msi",
    u" --verbose-logging", u" --disable-logging",
    u" --allow-downgrade", u" --do-not-launch-lumora",
    u" --log-file=C:\\fuzz\\log.txt", u" --do-not-register-for-update-launch",
};

void Query(const installer::InitialPreferences& preferences) {
  for (const char* name : kBooleans) {
    bool value = false;
    preferences.GetBool(name, &value);
  }
  for (const char* name : kStrings) {
    std::string narrow;
    if (preferences.GetString(name, &narrow)) FUZZ_CHECK(!narrow.empty());
    std::u16string wide;
    if (preferences.GetString(name, &wide)) FUZZ_CHECK(!wide.empty());
    base::FilePath path;
    preferences.GetPath(name, &path);
  }
  // A dotted path below "distribution".
  bool nested = false;
  preferences.GetBool("a.b.c", &nested);
}

bool StartsWithIgnoringCase(std::u16string_view text,
                            std::u16string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    char16_t a = text[i], b = prefix[i];
    if (a >= u'A' && a <= u'Z') a += 32;
    if (b >= u'A' && b <= u'Z') b += 32;
    if (a != b) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::UseTemporaryMachine();
  FUZZ_CHECK(base::CreateDirectory(base::FilePath(u"C:\\fuzz")));
  // The process's install details, as start-up fixes them before anything
  // reads the preferences' consequences.
  installer::InitializeInstallDetailsFromPrefs(
      base::CommandLine::FromString(u"setup.exe"),
      installer::InitialPreferences());
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint8_t choices = data[0];
  const std::string_view text(reinterpret_cast<const char*>(data) + 1,
                              size - 1);

  // Straight from the text.
  {
    const installer::InitialPreferences preferences(text);
    Query(preferences);
  }

  // From the file the command line names, with the switches folded in.
  const base::FilePath path(kPreferencesPath);
  FUZZ_CHECK(base::WriteFile(path, text));
  std::u16string command = u"setup.exe --installerdata=\"";
  command += path.value();
  command += u"\"";
  for (size_t i = 0; i < std::size(kSwitches); ++i) {
    if (choices & (1u << i)) command += kSwitches[i];
  }
  const base::CommandLine command_line =
      base::CommandLine::FromString(command);
  const installer::InitialPreferences preferences(command_line);
  Query(preferences);
  if (preferences.read_from_file()) FUZZ_CHECK(!text.empty());

  std::unique_ptr<installer::ProcessInstallDetails> details =
      installer::MakeInstallDetailsFromPrefs(command_line, preferences);
  FUZZ_CHECK(details);
  // The preferences may choose among the program-files folders at machine
  // level, and nothing else.
  const installer::InitialPreferences none;
  FUZZ_CHECK(installer::GetInstallPath(false, preferences) ==
             installer::GetInstallPath(false, none));
  const base::FilePath machine_target =
      installer::GetInstallPath(true, preferences);
  FUZZ_CHECK(StartsWithIgnoringCase(machine_target.value(),
                                    u"C:\\Program Files\\") ||
             StartsWithIgnoringCase(machine_target.value(),
                                    u"C:\\Program Files (x86)\\"));
  return 0;
}
