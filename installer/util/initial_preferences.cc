/*
 * Loads the installer's initial preferences into one JSON dictionary and answers lookups under its
 * "distribution" entry. A command line supplies an optional file path, which ReadFile hands to
 * Parse, and then Initialize writes switch and environment values over the parsed tree; the string
 * constructor goes straight to Parse. The object keeps root_ and a raw pointer distribution_ into
 * it, and every step that writes to root_ finds distribution_ again before returning, so the
 * getters never follow a stale pointer. ForCurrentProcess creates one lazily shared instance,
 * which the at-exit manager empties rather than deletes.
 */
#include "installer/util/initial_preferences.h"

#include <atomic>
#include <memory>
#include <optional>

#include "base/command_line.h"
#include "base/environment.h"
#include "base/files/file_path.h"
#include "base/files/file_util.h"
#include "base/json/json_reader.h"
#include "base/json/json_value_deserializer.h"
#include "base/lazy_instance_helpers.h"
#include "base/logging.h"
#include "base/strings/utf_string_conversions.h"

namespace installer {

namespace {

constexpr char kDistribution[] = "distribution";
// The value of this switch is the path of the preferences file; without the switch the tree starts
// empty.
constexpr char kInstallerDataSwitch[] = "installerdata";
// A non-empty value is stored as the "log_file" string, in UTF-8.
constexpr char kLogFileSwitch[] = "log-file";

// Comments, \x escapes and raw line breaks in strings; no trailing commas.
constexpr uint32_t kReaderOptions = base::kJsonAllowComments |
                                    base::kJsonAllowXEscapes |
                                    base::kJsonAllowNewlinesInStrings;

// Switches that set a preference to true, in the order they are applied.
constexpr struct {
  const char* switch_name;
  const char* preference;
} kSwitchPreferences[] = {
    {"allow-downgrade", initial_preferences::kAllowDowngrade},
    {"disable-logging", initial_preferences::kDisableLogging},
    {"msi", initial_preferences::kMsi},
    {"do-not-register-for-update-launch",
     initial_preferences::kDoNotRegisterForUpdateLaunch},
    {"do-not-launch-lumora", initial_preferences::kDoNotLaunchLumora},
    {"system-level", initial_preferences::kSystemLevel},
    {"verbose-logging", initial_preferences::kVerboseLogging},
};

// Keys copied from "distribution" up to the root by EnforceLegacyPreferences, and only when they
// hold booleans.
constexpr const char* kLegacyImportPreferences[] = {
    "import_bookmarks", "import_history", "import_home_page",
    "import_search_engine"};

// Builds the dotted path for a key below "distribution", e.g. "msi" gives "distribution.msi",
// which SetByDottedPath creates when absent.
std::string DistributionPath(std::string_view name) {
  std::string path(kDistribution);
  path.push_back('.');
  path.append(name);
  return path;
}

// Holds the address of the ForCurrentProcess instance; zero until the first call creates it.
std::atomic<uintptr_t> g_process_preferences;

}  // namespace

InitialPreferences::InitialPreferences() = default;

InitialPreferences::InitialPreferences(const base::CommandLine& command_line) {
  Initialize(command_line);
}

InitialPreferences::InitialPreferences(std::string_view text) {
  read_from_file_ = Parse(text);
}

InitialPreferences::~InitialPreferences() = default;

// static
InitialPreferences& InitialPreferences::ForCurrentProcess() {
  // Only the first call runs the lambda and hands ResetForExit to the at-exit manager; later
  // calls, even after that callback has run, return the same object.
  return *base::GetOrCreateLazyPointer<InitialPreferences>(
      g_process_preferences,
      [] {
        return new InitialPreferences(*base::CommandLine::ForCurrentProcess());
      },
      &InitialPreferences::ResetForExit, nullptr);
}

// static
void InitialPreferences::ResetForExit(void* unused) {
  (void)unused;
  // Empties the instance in place instead of deleting it, so references taken from
  // ForCurrentProcess still point at a live, empty object.
  auto* preferences = reinterpret_cast<InitialPreferences*>(
      g_process_preferences.load(std::memory_order_acquire));
  if (preferences) preferences->Reset();
}

void InitialPreferences::Reset() {
  distribution_ = nullptr;
  root_.clear();
}

void InitialPreferences::Initialize(const base::CommandLine& command_line) {
  // read_from_file_ keeps its default of false when no file is named.
  if (command_line.HasSwitch(kInstallerDataSwitch)) {
    read_from_file_ =
        ReadFile(command_line.GetSwitchValuePath(kInstallerDataSwitch));
  } else {
    root_.clear();
    distribution_ = nullptr;
  }

  // Each listed switch sets its preference to true, replacing a false from the file. When
  // "distribution" exists but is not a dictionary, SetByDottedPath does not replace it, so the
  // switch has no effect.
  for (const auto& entry : kSwitchPreferences) {
    if (command_line.HasSwitch(entry.switch_name)) {
      root_.SetByDottedPath(DistributionPath(entry.preference), true);
    }
  }

  const std::u16string log_file =
      command_line.GetSwitchValueNative(kLogFileSwitch);
  // GetSwitchValueNative gives an empty string both when the switch is absent and when it has no
  // value, so neither case sets a preference.
  if (!log_file.empty()) {
    root_.SetByDottedPath(DistributionPath(initial_preferences::kLogFile),
                          base::WideToUTF8(log_file));
  }

  const std::optional<std::string> machine =
      base::Environment::Create()->GetVar(kSystemLevelEnvironmentVariable);
  // Only the exact text "1" counts; "true", " 1", "0" and an empty value leave the level
  // unchanged.
  if (machine && *machine == "1") {
    VLOG(1) << "Taking system-level from environment.";
    root_.SetByDottedPath(DistributionPath(initial_preferences::kSystemLevel),
                          true);
  }

  // The writes above may have added or moved the "distribution" dictionary, so the pointer is
  // found again last.
  distribution_ = root_.FindDict(kDistribution);
}

bool InitialPreferences::ReadFile(const base::FilePath& path) {
  std::string text;
  // A missing file is not an error and logs nothing: text stays empty and Parse returns false.
  // Only a file that exists but cannot be read is logged.
  if (base::PathExists(path) && !base::ReadFileToString(path, &text)) {
    LOG(ERROR) << "Failed to read preferences from " << path.AsUTF8Unsafe();
  }
  return Parse(text);
}

bool InitialPreferences::Parse(std::string_view text) {
  // A byte-order mark is not part of the JSON.
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);

  // Root stays null for empty text, a parse error or a non-dictionary root; all three end with an
  // empty tree and a false result, and only the last two log a warning.
  std::unique_ptr<base::Value> root;
  if (!text.empty()) {
    // Input nested too deeply is also rejected; a 250-level array fails to parse.
    base::JsonValueDeserializer deserializer(text, kReaderOptions);
    std::string error;
    root = deserializer.Deserialize(nullptr, &error);
    if (!root) {
      LOG(WARNING) << "Failed to parse initial prefs file: " << error;
    } else if (!root->is_dict()) {
      LOG(WARNING) << "Failed to parse initial prefs file: "
                   << "Root item must be a dictionary.";
      root.reset();
    }
  }

  bool parsed = false;
  if (root) {
    // A "distribution" value that is not a dictionary leaves distribution_ null while the file
    // still counts as read.
    root_ = std::move(root->GetDict());
    distribution_ = root_.FindDict(kDistribution);
    parsed = true;
  } else {
    root_.clear();
    distribution_ = nullptr;
  }
  // Runs on both branches; with no distribution dictionary it returns at once.
  EnforceLegacyPreferences();
  return parsed;
}

// Applies rules for older keys to the parsed tree only; Initialize writes its switches afterwards,
// so they are not seen here.
void InitialPreferences::EnforceLegacyPreferences() {
  if (!distribution_) return;
  const std::optional<bool> create_all =
      distribution_->FindBool(initial_preferences::kCreateAllShortcuts);
  // An explicit false for "create_all_shortcuts" forces both the desktop and quick-launch opt-outs
  // to true, overriding any value the file gave them; true or absent changes nothing.
  if (create_all.has_value() && !*create_all) {
    distribution_->Set(initial_preferences::kDoNotCreateDesktopShortcut, true);
    distribution_->Set(initial_preferences::kDoNotCreateQuickLaunchShortcut,
                       true);
  }
  for (const char* name : kLegacyImportPreferences) {
    const std::optional<bool> value = distribution_->FindBool(name);
    // A boolean in "distribution" replaces the same root key; a non-boolean leaves the root key as
    // it was, and the distribution entry stays in place in every case.
    if (value.has_value()) root_.Set(name, *value);
  }
  // Setting a root value may have moved the distribution dictionary.
  distribution_ = root_.FindDict(kDistribution);
}

bool InitialPreferences::GetBool(std::string_view name, bool* value) const {
  if (!distribution_) return false;
  // Dotted paths are followed below "distribution", so "c.d" reaches a nested boolean, while
  // GetString looks up a plain key only.
  const std::optional<bool> found = distribution_->FindBoolByDottedPath(name);
  if (!found.has_value()) return false;
  *value = *found;
  return true;
}

bool InitialPreferences::GetString(std::string_view name,
                                   std::string* value) const {
  if (!distribution_) return false;
  const std::string* found = distribution_->FindString(name);
  // An empty string counts as absent, and |value| is written only on success.
  if (!found || found->empty()) return false;
  *value = *found;
  return true;
}

bool InitialPreferences::GetString(std::string_view name,
                                   std::u16string* value) const {
  std::string utf8;
  if (!GetString(name, &utf8)) return false;
  *value = base::UTF8ToWide(utf8);
  return true;
}

bool InitialPreferences::GetPath(std::string_view name,
                                 base::FilePath* path) const {
  std::string utf8;
  if (!GetString(name, &utf8)) return false;
  *path = base::FilePath::FromUTF8Unsafe(utf8);
  return true;
}

base::FilePath GetInitialPreferencesPath(const base::FilePath& directory,
                                         bool legacy_fallback) {
  base::FilePath path = directory.Append(u"initial_preferences");
  // The legacy path is taken only when the new name is unreadable, and it is returned without
  // checking that it exists.
  if (legacy_fallback && !base::PathIsReadable(path)) {
    path = directory.Append(u"master_preferences");
  }
  return path;
}

}  // namespace installer
