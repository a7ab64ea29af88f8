/*
 * Holds the current process's token settings, read lazily from the environment into one locked
 * object, and derives from them what the token calls report. Read turns looked-up values into
 * settings, with defaults for missing ones. Environment, Encode and Decode carry settings to
 * children and records. The testing setters change the loaded settings and the environment
 * together, and they bump a generation counter that callers compare to notice a change.
 */
#include "win32/machine/token.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "win32/machine/text.h"

namespace win32 {

namespace {

struct Level {
  const char* name;
  DWORD rid;
};
constexpr Level kLevels[] = {
    {"untrusted", 0x0000}, {"low", 0x1000},    {"medium", 0x2000},
    {"high", 0x3000},      {"system", 0x4000},
};

DWORD ParseIntegrity(const char* text) {
  // Unset or empty means the level follows from the other settings.
  if (!text || !*text) return TokenSettings::kDerivedIntegrity;
  for (const Level& level : kLevels) {
    if (strcmp(text, level.name) == 0) return level.rid;
  }
  char* end = nullptr;
  // Base 0 also takes hex such as 0x3000. Trailing text, or 0xFFFFFFFF, which is kDerivedIntegrity
  // itself, falls back to derived.
  const unsigned long value = strtoul(text, &end, 0);
  if (*end || value > 0xFFFFFFFEul) return TokenSettings::kDerivedIntegrity;
  return static_cast<DWORD>(value);
}

// Only the exact strings count: "true" or "01" is neither set nor cleared.
bool IsSet(const char* value) { return value && strcmp(value, "1") == 0; }
bool IsCleared(const char* value) { return value && strcmp(value, "0") == 0; }

struct ProcessToken {
  std::mutex lock;
  bool loaded = false;
  TokenSettings settings;
};

ProcessToken& GetProcessToken() {
  // Never deleted, so it stays usable while static objects are destroyed at exit.
  static ProcessToken* token = new ProcessToken;
  return *token;
}

std::atomic<uint64_t> g_generation{1};

const char* GetEnvironment(const char* name, const void* /*context*/) {
  return getenv(name);
}

// Requires the token's lock.
void LoadLocked(ProcessToken& token) {
  if (token.loaded) return;
  token.settings = TokenSettings::Read(&GetEnvironment, nullptr);
  token.loaded = true;
}

void Publish(const TokenSettings& settings) {
  for (const auto& [name, value] : settings.Environment()) {
    setenv(name.c_str(), value.c_str(), 1);
  }
}

}  // namespace

TokenSettings TokenSettings::Read(Lookup lookup, const void* context) {
  TokenSettings settings;
  settings.elevated = IsSet(lookup(kTokenElevatedVariable, context));
  const char* sid = lookup(kTokenUserSidVariable, context);
  settings.user_sid = sid && *sid ? Utf8ToUtf16(sid) : InteractiveUserSid();
  settings.integrity = ParseIntegrity(lookup(kTokenIntegrityVariable, context));
  // A missing value leaves administrator and uac true; only "0" turns them off.
  settings.administrator = !IsCleared(lookup(kUserIsAdminVariable, context));
  settings.uac = !IsCleared(lookup(kUacVariable, context));
  return settings;
}

bool TokenSettings::InAdministrators() const {
  return IsSystem() || elevated || administrator;
}

bool TokenSettings::IsElevated() const {
  // With UAC on, an administrator's token is elevated only when elevated is set; with UAC off,
  // every administrator's token is.
  return IsSystem() || elevated || (administrator && !uac);
}

DWORD TokenSettings::ElevationType() const {
  // A standard user with UAC on who is not elevated is not in Administrators, so the token gets
  // Default. An administrator with UAC on gets Limited until elevated, then Full.
  if (IsSystem() || !uac || !InAdministrators()) return kElevationTypeDefault;
  return elevated ? kElevationTypeFull : kElevationTypeLimited;
}

DWORD TokenSettings::IntegrityRid() const {
  if (integrity != kDerivedIntegrity) return integrity;
  if (IsSystem()) return 0x4000;
  // An administrator's limited token gets 0x2000, and its linked full token gets 0x3000.
  return IsElevated() ? 0x3000 : 0x2000;
}

bool TokenSettings::Linked(TokenSettings* linked) const {
  if (ElevationType() == kElevationTypeDefault) return false;
  *linked = *this;
  linked->elevated = !elevated;
  // The linked token's level follows from its own elevation, not from the override.
  linked->integrity = kDerivedIntegrity;
  // A full token is an administrator's, even one obtained by elevating a
  // standard user's process with an administrator's credentials.
  linked->administrator = true;
  return true;
}

std::vector<std::pair<std::string, std::string>> TokenSettings::Environment()
    const {
  std::string integrity_text;
  // Left empty when derived, so ParseIntegrity reads it back as derived.
  if (integrity != kDerivedIntegrity) integrity_text = std::to_string(integrity);
  return {
      {kTokenElevatedVariable, elevated ? "1" : "0"},
      {kTokenUserSidVariable, Utf16ToUtf8(user_sid)},
      {kTokenIntegrityVariable, integrity_text},
      {kUserIsAdminVariable, administrator ? "1" : "0"},
      {kUacVariable, uac ? "1" : "0"},
  };
}

std::string TokenSettings::Encode() const {
  std::string text;
  for (const auto& [name, value] : Environment()) {
    text += name + "=" + value + "\n";
  }
  return text;
}

bool TokenSettings::Decode(std::string_view text, TokenSettings* settings) {
  std::vector<std::pair<std::string, std::string>> values;
  while (!text.empty()) {
    const size_t end = text.find('\n');
    // Every line, the last one too, must end in a newline. A value may contain '=', since only the
    // first one splits the line.
    if (end == std::string_view::npos) return false;
    const std::string_view line = text.substr(0, end);
    const size_t equals = line.find('=');
    if (equals == std::string_view::npos) return false;
    values.emplace_back(line.substr(0, equals), line.substr(equals + 1));
    text.remove_prefix(end + 1);
  }
  // Captures nothing, so it converts to the Lookup pointer. The first of duplicate names wins, and
  // unknown names are ignored.
  auto lookup = [](const char* name, const void* context) -> const char* {
    const auto* pairs =
        static_cast<const std::vector<std::pair<std::string, std::string>>*>(
            context);
    for (const auto& [key, value] : *pairs) {
      if (key == name) return value.c_str();
    }
    return nullptr;
  };
  *settings = Read(lookup, &values);
  return true;
}

std::u16string InteractiveUserSid() {
  return std::u16string(kMachineDomainSid) + u"-" +
         Utf8ToUtf16(std::to_string(kInteractiveUserRid));
}

TokenSettings CurrentTokenSettings() {
  ProcessToken& token = GetProcessToken();
  std::lock_guard<std::mutex> guard(token.lock);
  LoadLocked(token);
  return token.settings;
}

uint64_t TokenSettingsGeneration() { return g_generation.load(); }

std::u16string CurrentUserSid() { return CurrentTokenSettings().user_sid; }

bool IsCurrentProcessElevated() { return CurrentTokenSettings().IsElevated(); }

void SetCurrentProcessElevatedForTesting(bool elevated) {
  ProcessToken& token = GetProcessToken();
  std::lock_guard<std::mutex> guard(token.lock);
  // Loading first keeps the other settings from the environment instead of defaults. Unsetting
  // reads back as not elevated, like "0".
  LoadLocked(token);
  token.settings.elevated = elevated;
  if (elevated) {
    setenv(kTokenElevatedVariable, "1", 1);
  } else {
    unsetenv(kTokenElevatedVariable);
  }
  g_generation.fetch_add(1);
}

void SetCurrentTokenSettingsForTesting(const TokenSettings& settings) {
  ProcessToken& token = GetProcessToken();
  std::lock_guard<std::mutex> guard(token.lock);
  token.settings = settings;
  // Marking the settings loaded keeps a later query from reading over them, and Publish makes
  // children inherit them.
  token.loaded = true;
  Publish(settings);
  g_generation.fetch_add(1);
}

void ReloadTokenForTesting() {
  ProcessToken& token = GetProcessToken();
  std::lock_guard<std::mutex> guard(token.lock);
  token.loaded = false;
  g_generation.fetch_add(1);
}

}  // namespace win32
