#include "win32/machine/machine.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <string_view>
#include <vector>

#include <sys/stat.h>

#include "win32/machine/text.h"

namespace win32::machine {

namespace {

struct State {
  std::mutex lock;
  bool ready = false;
  std::string root;
  std::vector<SeedHook> seed_hooks;
  std::vector<ResetHook> reset_hooks;
};

State& GetState() {
  static State* state = new State;
  return *state;
}

// Creates |path| and whatever it lacks above it. A folder that exists costs
// one call, which is all a machine seeded before needs.
void MakeDirs(const std::string& path) {
  if (path.empty() || mkdir(path.c_str(), 0755) == 0 || errno != ENOENT) {
    return;
  }
  const size_t slash = path.find_last_of('/');
  if (slash == std::string::npos || slash == 0) return;
  MakeDirs(path.substr(0, slash));
  mkdir(path.c_str(), 0755);
}

std::string DefaultRoot() {
  const char* data = getenv("XDG_DATA_HOME");
  if (data && *data) return std::string(data) + "/win32-machine";
  const char* home = getenv("HOME");
  return std::string(home && *home ? home : "/tmp") +
         "/.local/share/win32-machine";
}

std::string NormalizeRoot(std::string root) {
  if (root.empty() || root[0] != '/') {
    char cwd[4096];
    if (getcwd(cwd, sizeof(cwd))) root = std::string(cwd) + "/" + root;
  }
  while (root.size() > 1 && root.back() == '/') root.pop_back();
  return root;
}

// Links each system program of this build into the machine's system folder.
// A machine root outlives builds and serves every build of the tree, so a
// link that is missing or names another build's program is placed anew
// (atomically: a process starting the program meanwhile finds one or the
// other); a file that is not a link is the machine's own and stays.
void PlaceSystemPrograms(const std::string& system32) {
  static const char* const kPrograms[] = {"rundll32.exe"};
  for (const char* name : kPrograms) {
    const std::string source =
        std::string(SystemProgramsDirectory()) + "/" + name;
    const std::string target = system32 + "/" + name;
    struct stat st;
    if (stat(source.c_str(), &st) != 0) continue;  // Not built here.
    char linked[4096];
    const ssize_t length = readlink(target.c_str(), linked, sizeof(linked));
    if (length >= 0) {
      if (std::string_view(linked, static_cast<size_t>(length)) == source) {
        continue;
      }
    } else if (errno != ENOENT) {
      continue;
    }
    const std::string temporary =
        target + ".placing-" + std::to_string(getpid());
    unlink(temporary.c_str());
    if (symlink(source.c_str(), temporary.c_str()) == 0 &&
        rename(temporary.c_str(), target.c_str()) != 0) {
      unlink(temporary.c_str());
    }
  }
}

void Seed(const std::string& root) {
  const std::string user = Utf16ToUtf8(UserName());
  const std::string c = root + "/drive_c";
  const std::string profile = c + "/Users/" + user;
  const char* const kFolders[] = {
      "/Windows/System32",
      "/Windows/Fonts",
      "/Program Files",
      "/Program Files (x86)",
      "/ProgramData/Microsoft/Windows/Start Menu/Programs",
      "/Users/Public/Desktop",
  };
  for (const char* folder : kFolders) MakeDirs(c + folder);
  const char* const kProfileFolders[] = {
      "/AppData/Local/Temp",
      "/AppData/Local/Microsoft/Windows",
      "/AppData/Roaming/Microsoft/Windows/Start Menu/Programs/Startup",
      ("/AppData/Roaming/Microsoft/Internet Explorer/Quick Launch/"
       "User Pinned/TaskBar"),
      "/Desktop",
      "/Documents",
  };
  for (const char* folder : kProfileFolders) MakeDirs(profile + folder);
  PlaceSystemPrograms(c + "/Windows/System32");
}

}  // namespace

std::string Root() {
  State& state = GetState();
  std::vector<SeedHook> hooks;
  std::string root;
  {
    std::lock_guard<std::mutex> guard(state.lock);
    if (state.ready) return state.root;
    const char* configured = getenv(kRootVariable);
    root =
        NormalizeRoot(configured && *configured ? configured : DefaultRoot());
    MakeDirs(root);
    Seed(root);
    state.root = root;
    state.ready = true;
    hooks = state.seed_hooks;
  }
  // Hooks run outside the lock: they use the machine themselves.
  for (SeedHook hook : hooks) hook(root);
  return root;
}

std::string DriveHostPath(char16_t letter) {
  if (letter >= u'a' && letter <= u'z') letter -= 0x20;
  if (letter == u'Z') return std::string();
  return Root() + "/drive_" + static_cast<char>(letter - u'A' + 'a');
}

std::u16string UserName() {
  const char* name = getenv(kUserNameVariable);
  return Utf8ToUtf16(name && *name ? name : "User");
}

void AddSeedHook(SeedHook hook) {
  State& state = GetState();
  bool ready;
  std::string root;
  {
    std::lock_guard<std::mutex> guard(state.lock);
    for (SeedHook h : state.seed_hooks) {
      if (h == hook) return;
    }
    state.seed_hooks.push_back(hook);
    ready = state.ready;
    root = state.root;
  }
  if (ready) hook(root);
}

void AddResetHook(ResetHook hook) {
  State& state = GetState();
  std::lock_guard<std::mutex> guard(state.lock);
  for (ResetHook h : state.reset_hooks) {
    if (h == hook) return;
  }
  state.reset_hooks.push_back(hook);
}

void ResetForTesting() {
  State& state = GetState();
  std::vector<ResetHook> hooks;
  {
    std::lock_guard<std::mutex> guard(state.lock);
    state.ready = false;
    state.root.clear();
    hooks = state.reset_hooks;
  }
  for (ResetHook hook : hooks) hook();
}

}  // namespace win32::machine
