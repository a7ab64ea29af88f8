/*
 * Turns the "system_level" preference into install details for a command line, and can make those
 * details the process's current ones. When the preference is absent or not a boolean, GetBool
 * leaves system_level false, so the details are user-level.
 */
#include "installer/util/install_details_from_prefs.h"

#include "installer/product/install_details.h"
#include "installer/util/initial_preferences.h"

namespace installer {

std::unique_ptr<ProcessInstallDetails>
MakeInstallDetailsFromPrefs(const base::CommandLine& command_line,
                            const InitialPreferences& preferences) {
  bool system_level = false;
  preferences.GetBool(initial_preferences::kSystemLevel, &system_level);
  return MakeInstallDetails(command_line, system_level);
}

void InitializeInstallDetailsFromPrefs(const base::CommandLine& command_line,
                                       const InitialPreferences& preferences) {
  SetProcessInstallDetails(
      MakeInstallDetailsFromPrefs(command_line, preferences));
}

}  // namespace installer
