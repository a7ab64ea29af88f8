/*
 * Works out where the product is or will be installed on Windows. Known folders come from
 * PathService, with selected environment variables as a fallback, and ApplicationDirBelow appends
 * the product name and "Application". GetInstallPath prefers an existing installation, found
 * through the uninstall program recorded under the product's state key in the registry, then a
 * system-level "program_files_dir" preference naming a known folder, then the default for the
 * level. Every lookup reports failure as an empty path.
 */
#include "installer/util/install_paths.h"

#include <string>
#include <vector>

#include "base/base_paths.h"
#include "base/check.h"
#include "base/command_line.h"
#include "base/files/file_util.h"
#include "base/path_service.h"
#include "base/strings/utf_string_conversions.h"
#include "base/version.h"
#include "base/win/registry.h"
#include "base/win/windows_version.h"
#include "installer/product/install_details.h"
#include "installer/util/initial_preferences.h"
#include "win32/advapi32/registry.h"
#include "win32/kernel32/environment.h"

namespace installer {

namespace {

constexpr char16_t kApplicationDir[] = u"Application";

// Sorted by key.
constexpr struct {
  int key;
  const char16_t* variable;
} kEnvFallbacks[] = {
    {base::PROGRAM_FILES_DIR, u"PROGRAMFILES"},
    {base::PROGRAM_FILES_X86_DIR, u"PROGRAMFILES(X86)"},
    {base::PROGRAM_FILES_6432_DIR, u"ProgramW6432"},
    {base::LOCAL_APP_DATA_DIR, u"LOCALAPPDATA"},
};

// E.g. C:\Program Files gives C:\Program Files\<product path name>\Application.
base::FilePath ApplicationDirBelow(const base::FilePath& folder) {
  return folder.Append(GetProductPathName()).Append(kApplicationDir);
}

// The program of the uninstall command recorded for the installation at
// |system_level|; when none is recorded, the set-up of the installed
// version's directory. Empty without a valid installed version.
base::FilePath GetUninstallProgram(bool system_level) {
  base::win::RegistryKey key;
  // The 32-bit registry view is read, under the machine hive for system level and the user hive
  // otherwise; any open failure gives an empty path.
  if (key.Open(system_level ? win32::HKEY_LOCAL_MACHINE
                            : win32::HKEY_CURRENT_USER,
               GetProductStateKeyPath().c_str(),
               win32::KEY_WOW64_32KEY | win32::KEY_QUERY_VALUE) != 0) {
    return base::FilePath();
  }
  std::u16string text;
  if (key.ReadValue(u"pv", &text) != 0) return base::FilePath();
  const base::Version version(base::WideToUTF8(text));
  // A missing, unreadable or invalid "pv" value ends the search even when an uninstall string
  // exists.
  if (!version.IsValid()) return base::FilePath();

  std::u16string uninstall_string;
  std::u16string uninstall_arguments;
  key.ReadValue(u"UninstallString", &uninstall_string);
  key.ReadValue(u"UninstallArguments", &uninstall_arguments);
  // The recorded string is wrapped in quotes before parsing so that spaces in it stay part of the
  // program rather than splitting off arguments.
  base::FilePath program =
      base::CommandLine::FromString(u"\"" + uninstall_string + u"\" " +
                                    uninstall_arguments)
          .GetProgram();
  if (!program.empty()) return program;

  const base::FilePath version_dir =
      FindInstalledVersionDirectory(system_level, version);
  if (version_dir.empty()) return base::FilePath();
  return version_dir.Append(u"Installer").Append(u"setup.exe");
}

// Compares the whole text, ignoring case only, so spellings of one folder that differ in other
// ways, such as a trailing separator, do not match.
bool SameFolder(const base::FilePath& a, const base::FilePath& b) {
  return base::FilePath::CompareIgnoreCase(a.value(), b.value()) == 0;
}

}  // namespace

base::FilePath GetEnvFolderFallback(int key) {
  base::FilePath path;
  // The PathService answer is used only when it names an existing directory.
  if (base::PathService::Get(key, &path) && !path.empty() &&
      base::DirectoryExists(path)) {
    return path;
  }
  for (const auto& entry : kEnvFallbacks) {
    // Keys without a table entry get no fallback and end with an empty path.
    if (entry.key != key) continue;
    char16_t buffer[win32::MAX_PATH];
    const win32::DWORD length =
        win32::GetEnvironmentVariableW(entry.variable, buffer, win32::MAX_PATH);
    // Zero means the variable is unset or the call failed, and MAX_PATH or more means the value
    // did not fit the buffer; both give up.
    if (length == 0 || length >= win32::MAX_PATH) break;
    const base::FilePath value(std::u16string_view(buffer, length));
    // The variable's text is used only if it is absolute, has no ".." component and names an
    // existing directory.
    if (value.IsAbsolute() && !value.ReferencesParent() &&
        base::DirectoryExists(value)) {
      return value;
    }
    break;
  }
  return base::FilePath();
}

base::FilePath FindInstalledVersionDirectory(bool system_level,
                                             const base::Version& version) {
  CHECK(version.IsValid());
  std::vector<int> keys;
  // User level looks only under local app data; system level on 32-bit Windows looks only under
  // Program Files, and elsewhere under Program Files then the x86 folder, the first existing
  // version directory winning.
  if (!system_level) {
    keys = {base::LOCAL_APP_DATA_DIR};
  } else if (base::win::WindowsVersionInfo::GetArchitecture() ==
             base::win::WindowsVersionInfo::kX86Architecture) {
    keys = {base::PROGRAM_FILES_DIR};
  } else {
    keys = {base::PROGRAM_FILES_DIR, base::PROGRAM_FILES_X86_DIR};
  }
  // The candidate is the version below the application directory, e.g. ...\Application\1.2.3.
  const std::u16string version_text = base::UTF8ToWide(version.GetString());
  for (int key : keys) {
    const base::FilePath folder = GetEnvFolderFallback(key);
    if (folder.empty()) continue;
    const base::FilePath candidate =
        ApplicationDirBelow(folder).Append(version_text);
    if (base::DirectoryExists(candidate)) return candidate;
  }
  return base::FilePath();
}

base::FilePath GetDefaultInstallDirectory(bool system_level) {
  const base::FilePath folder = GetEnvFolderFallback(
      system_level ? base::PROGRAM_FILES_DIR : base::LOCAL_APP_DATA_DIR);
  if (folder.empty()) return base::FilePath();
  return ApplicationDirBelow(folder);
}

base::FilePath
GetInstalledDirectoryFromUninstallProgram(const base::FilePath& program) {
  // Relative paths and ones with ".." are refused before any component is stripped.
  if (program.empty() || !program.IsAbsolute() || program.ReferencesParent()) {
    return base::FilePath();
  }
  // setup.exe, Installer, the version directory.
  const base::FilePath dir = program.DirName().DirName().DirName();
  // A result that is a root directory, or that no longer exists, counts as no installation.
  if (dir.DirName() == dir || !base::DirectoryExists(dir)) {
    return base::FilePath();
  }
  return dir;
}

base::FilePath GetInstalledDirectory(bool system_level) {
  return GetInstalledDirectoryFromUninstallProgram(
      GetUninstallProgram(system_level));
}

base::FilePath GetInstallPath(bool system_level,
                              const InitialPreferences& preferences) {
  base::FilePath installed = GetInstalledDirectory(system_level);
  // An existing installation always wins over the preference and the default.
  if (!installed.empty()) return installed;

  base::FilePath preferred;
  // The "program_files_dir" preference is read only for system-level installs.
  if (system_level) {
    preferences.GetPath(initial_preferences::kProgramFilesDir, &preferred);
  }
  if (!preferred.empty()) {
    // The target is built from the folder the machine names, never from the
    // preference's own text.
    for (int key : {base::PROGRAM_FILES_DIR, base::PROGRAM_FILES_X86_DIR}) {
      const base::FilePath folder = GetEnvFolderFallback(key);
      if (!folder.empty() && SameFolder(preferred, folder)) {
        return ApplicationDirBelow(folder);
      }
    }
  }
  return GetDefaultInstallDirectory(system_level);
}

}  // namespace installer
