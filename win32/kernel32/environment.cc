/*
 * Keeps the process environment as a lazily loaded table keyed by upper-cased name, each entry
 * holding the name as last set and its value. The first call that needs the table copies the host
 * environ, lays MachineVariables over it, and registers a reset hook that empties the table so the
 * next use loads it again. Get, Set and Entries work under the table's lock.
 * ExpandEnvironmentStringsW and GetEnvironmentStringsW are built on GetEnvironmentVariableW and
 * EnvironmentEntries.
 */
#include "win32/kernel32/environment.h"

#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <mutex>

#include "win32/user32/char_case.h"
#include "win32/errors.h"
#include "win32/kernel32/last_error.h"
#include "win32/machine/machine.h"
#include "win32/machine/text.h"

// The POSIX global of the host process's variables, read once per load.
extern char** environ;

namespace win32 {

namespace {

struct Environment {
  std::mutex lock;
  bool loaded = false;
  // Upper-case name -> (name as set, value).
  std::map<std::u16string, std::pair<std::u16string, std::u16string>> vars;
};

Environment& Env() {
  // Leaked on purpose, so the table survives static destruction.
  static Environment* env = new Environment;
  return *env;
}

// Registered as a machine reset hook. It only empties the table; the next caller reloads it.
void ResetEnvironment() {
  Environment& env = Env();
  std::lock_guard<std::mutex> guard(env.lock);
  env.loaded = false;
  env.vars.clear();
}

// Loads the table on first use. Called with the lock held.
void EnsureLoaded(Environment& env) {
  if (env.loaded) return;
  env.loaded = true;
  machine::AddResetHook(&ResetEnvironment);
  for (char** entry = environ; entry && *entry; ++entry) {
    const char* equals = std::strchr(*entry, '=');
    // Host entries with no '=' or with an empty name are skipped.
    if (!equals || equals == *entry) continue;
    std::u16string name = Utf8ToUtf16(std::string_view(*entry, equals - *entry));
    std::u16string value = Utf8ToUtf16(equals + 1);
    // Host names that differ only in case share one key, and the one later in environ wins.
    env.vars[ToUpperCase(name)] = {name, value};
  }
  // Machine variables override host ones of any case; a host TEMP is replaced by the machine's
  // Temp folder.
  for (auto& [name, value] : MachineVariables()) {
    env.vars[ToUpperCase(name)] = {name, value};
  }
}

}  // namespace

// Built from the machine's user name; for "User", LOCALAPPDATA is C:\Users\User\AppData\Local, and
// TEMP and TMP add \Temp to it.
std::vector<std::pair<std::u16string, std::u16string>> MachineVariables() {
  machine::Root();  // The folders exist before anyone reads these.
  const std::u16string user = machine::UserName();
  const std::u16string profile = u"C:\\Users\\" + user;
  const std::u16string local = profile + u"\\AppData\\Local";
  const char* host = "QUISK-PC";
  return {
      {u"ALLUSERSPROFILE", u"C:\\ProgramData"},
      {u"APPDATA", profile + u"\\AppData\\Roaming"},
      {u"CommonProgramFiles", u"C:\\Program Files\\Common Files"},
      {u"CommonProgramFiles(x86)", u"C:\\Program Files (x86)\\Common Files"},
      {u"CommonProgramW6432", u"C:\\Program Files\\Common Files"},
      {u"COMPUTERNAME", Utf8ToUtf16(host)},
      {u"ComSpec", u"C:\\Windows\\system32\\cmd.exe"},
      {u"HOMEDRIVE", u"C:"},
      {u"HOMEPATH", u"\\Users\\" + user},
      {u"LOCALAPPDATA", local},
      {u"NUMBER_OF_PROCESSORS",
       Utf8ToUtf16(std::to_string(std::max(1L, sysconf(_SC_NPROCESSORS_ONLN))))},
      {u"OS", u"Windows_NT"},
      {u"Path",
       u"C:\\Windows\\system32;C:\\Windows;C:\\Windows\\System32\\Wbem"},
      {u"PATHEXT", u".COM;.EXE;.BAT;.CMD;.VBS;.JS;.WS;.MSC"},
      {u"PROCESSOR_ARCHITECTURE", u"AMD64"},
      {u"ProgramData", u"C:\\ProgramData"},
      {u"ProgramFiles", u"C:\\Program Files"},
      {u"ProgramFiles(x86)", u"C:\\Program Files (x86)"},
      {u"ProgramW6432", u"C:\\Program Files"},
      {u"PUBLIC", u"C:\\Users\\Public"},
      {u"SystemDrive", u"C:"},
      {u"SystemRoot", u"C:\\Windows"},
      {u"TEMP", local + u"\\Temp"},
      {u"TMP", local + u"\\Temp"},
      {u"USERDOMAIN", Utf8ToUtf16(host)},
      {u"USERNAME", user},
      {u"USERPROFILE", profile},
      {u"windir", u"C:\\Windows"},
  };
}

DWORD GetEnvironmentVariableW(LPCWSTR name, LPWSTR buffer, DWORD size) {
  Environment& env = Env();
  std::u16string value;
  {
    std::lock_guard<std::mutex> guard(env.lock);
    EnsureLoaded(env);
    // A null name becomes empty, which is never a key: loading skips empty names and
    // SetEnvironmentVariableW rejects them.
    auto it = env.vars.find(ToUpperCase(name ? name : u""));
    if (it == env.vars.end()) {
      SetLastError(ERROR_ENVVAR_NOT_FOUND);
      return 0;
    }
    value = it->second.second;
  }
  // The value is copied out under the lock. "C:\Windows" is 10 units, so a size of 10 or less
  // returns 11, and neither the buffer nor the last error is touched.
  if (value.size() >= size) return static_cast<DWORD>(value.size() + 1);
  std::copy(value.begin(), value.end(), buffer);
  buffer[value.size()] = 0;
  SetLastError(ERROR_SUCCESS);
  return static_cast<DWORD>(value.size());
}

BOOL SetEnvironmentVariableW(LPCWSTR name, LPCWSTR value) {
  // A leading '=' is allowed (the per-drive directory variables).
  if (!name || !*name ||
      std::u16string_view(name).find(u'=', 1) != std::u16string_view::npos) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  Environment& env = Env();
  std::lock_guard<std::mutex> guard(env.lock);
  EnsureLoaded(env);
  if (value) {
    // Replacing keeps the newest spelling: setting "MyVar" and then "myvar" lists the name as
    // "myvar".
    env.vars[ToUpperCase(name)] = {name, value};
  } else {
    env.vars.erase(ToUpperCase(name));
  }
  return TRUE;
}

DWORD ExpandEnvironmentStringsW(LPCWSTR source, LPWSTR destination,
                                DWORD size) {
  std::u16string_view in(source ? source : u"");
  std::u16string out;
  size_t i = 0;
  // A '%' opens a name only if another '%' follows at least one unit later, so "%%" and "100%" are
  // copied as they are.
  while (i < in.size()) {
    size_t close;
    if (in[i] == u'%' &&
        (close = in.find(u'%', i + 1)) != std::u16string_view::npos &&
        close > i + 1) {
      std::u16string name(in.substr(i + 1, close - i - 1));
      char16_t probe[1];
      // With size 0, any existing variable returns its length plus 1, even an empty one, so a
      // nonzero result means the name exists.
      DWORD needed = GetEnvironmentVariableW(name.c_str(), probe, 0);
      if (needed) {
        std::u16string value(needed, 0);
        DWORD length =
            GetEnvironmentVariableW(name.c_str(), value.data(), needed);
        // The second call returns the length without the terminator, so resizing drops the extra
        // slot.
        value.resize(length);
        out += value;
        i = close + 1;
        continue;
      }
      // An unknown name stays; its closing mark may open the next one.
      out.append(in.substr(i, close - i));
      // For "%NO_SUCH%SystemRoot%", "%NO_SUCH" is copied and i stops on the second '%', which then
      // opens SystemRoot.
      i = close;
      continue;
    }
    out.push_back(in[i++]);
  }
  // The size needed is returned even when nothing is written, with a null destination or a size
  // that is too small.
  const DWORD needed = static_cast<DWORD>(out.size() + 1);
  if (destination && size >= needed) {
    std::copy(out.begin(), out.end(), destination);
    destination[out.size()] = 0;
  }
  return needed;
}

std::vector<std::pair<std::u16string, std::u16string>> EnvironmentEntries() {
  Environment& env = Env();
  std::lock_guard<std::mutex> guard(env.lock);
  EnsureLoaded(env);
  std::vector<std::pair<std::u16string, std::u16string>> entries;
  // Map order, so entries come out sorted by their upper-case names.
  for (const auto& [upper, entry] : env.vars) entries.push_back(entry);
  return entries;
}

LPWSTR GetEnvironmentStringsW() {
  std::u16string block;
  for (const auto& [name, value] : EnvironmentEntries()) {
    block += name;
    block.push_back(u'=');
    block += value;
    block.push_back(0);
  }
  block.push_back(0);
  // Allocated with new[], so it must be released through FreeEnvironmentStringsW's delete[].
  auto* copy = new char16_t[block.size()];
  std::copy(block.begin(), block.end(), copy);
  return copy;
}

BOOL FreeEnvironmentStringsW(LPWSTR block) {
  delete[] block;
  return TRUE;
}

}  // namespace win32
