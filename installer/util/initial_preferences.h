// The initial preferences: the JSON file that the outer installer may hand
// to the set-up (switch "installerdata"), with a few switches and one
// environment variable folded into its "distribution" dictionary. One
// process-wide instance serves the whole run.
#ifndef INSTALLER_UTIL_INITIAL_PREFERENCES_H_
#define INSTALLER_UTIL_INITIAL_PREFERENCES_H_

#include <string>
#include <string_view>

#include "base/values.h"

namespace base {
class CommandLine;
class FilePath;
}  // namespace base

namespace installer {

// Names of the preferences under "distribution".
namespace initial_preferences {
inline constexpr char kAllowDowngrade[] = "allow_downgrade";
inline constexpr char kCreateAllShortcuts[] = "create_all_shortcuts";
inline constexpr char kDisableLogging[] = "disable_logging";
inline constexpr char kDoNotCreateAnyShortcuts[] =
    "do_not_create_any_shortcuts";
inline constexpr char kDoNotCreateDesktopShortcut[] =
    "do_not_create_desktop_shortcut";
inline constexpr char kDoNotCreateQuickLaunchShortcut[] =
    "do_not_create_quick_launch_shortcut";
inline constexpr char kDoNotCreateTaskbarShortcut[] =
    "do_not_create_taskbar_shortcut";
inline constexpr char kDoNotLaunchLumora[] = "do_not_launch_lumora";
inline constexpr char kDoNotRegisterForUpdateLaunch[] =
    "do_not_register_for_update_launch";
inline constexpr char kLogFile[] = "log_file";
inline constexpr char kMsi[] = "msi";
inline constexpr char kMsiProductId[] = "msi_product_id";
inline constexpr char kProgramFilesDir[] = "program_files_dir";
inline constexpr char kSystemLevel[] = "system_level";
inline constexpr char kVerboseLogging[] = "verbose_logging";
}  // namespace initial_preferences

// The environment variable whose value "1" asks for a system-level run.
inline constexpr char kSystemLevelEnvironmentVariable[] =
    "HexaroUpdateIsMachine";

class InitialPreferences {
 public:
  // Empty preferences: an empty root, no distribution dictionary.
  InitialPreferences();
  // Reads the file named by "installerdata" (when given) and folds in the
  // switches and the environment.
  explicit InitialPreferences(const base::CommandLine& command_line);
  // Parses |text| as a preferences file would be.
  explicit InitialPreferences(std::string_view text);
  InitialPreferences(const InitialPreferences&) = delete;
  InitialPreferences& operator=(const InitialPreferences&) = delete;
  ~InitialPreferences();

  // The process's instance, built from the process command line on first
  // use; emptied by the at-exit manager.
  static InitialPreferences& ForCurrentProcess();

  // The boolean |name| under "distribution" (a dotted path below it); false
  // and |value| untouched when absent or not a boolean.
  bool GetBool(std::string_view name, bool* value) const;
  // The string |name| under "distribution"; true only for a non-empty
  // string.
  bool GetString(std::string_view name, std::string* value) const;
  bool GetString(std::string_view name, std::u16string* value) const;
  // GetString's text as a path.
  bool GetPath(std::string_view name, base::FilePath* path) const;

  // True when a file was read and held a dictionary.
  bool read_from_file() const { return read_from_file_; }
  const base::Value::Dict& initial_dictionary() const { return root_; }
  // Null when the root has no "distribution" dictionary.
  const base::Value::Dict* distribution() const { return distribution_; }

 private:
  void Initialize(const base::CommandLine& command_line);
  bool ReadFile(const base::FilePath& path);
  bool Parse(std::string_view text);
  void EnforceLegacyPreferences();
  void Reset();
  // Empties the process's instance; the at-exit manager calls it.
  static void ResetForExit(void* unused);

  base::Value::Dict root_;
  base::Value::Dict* distribution_ = nullptr;
  bool read_from_file_ = false;
};

// |directory| + "initial_preferences"; with |legacy_fallback|, when that
// file cannot be read, |directory| + "master_preferences".
base::FilePath GetInitialPreferencesPath(const base::FilePath& directory,
                                         bool legacy_fallback);

}  // namespace installer

#endif  // INSTALLER_UTIL_INITIAL_PREFERENCES_H_
