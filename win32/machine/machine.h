// The Windows machine that this process runs on: one host folder (the
// machine root, $WIN32_MACHINE_ROOT, by default
// ~/.local/share/win32-machine), created and seeded on first use.
#ifndef WIN32_MACHINE_MACHINE_H_
#define WIN32_MACHINE_MACHINE_H_

#include <string>

namespace win32::machine {

// The environment setting that names the machine root.
inline constexpr char kRootVariable[] = "WIN32_MACHINE_ROOT";
// The environment setting that names the interactive user (default "User").
inline constexpr char kUserNameVariable[] = "WIN32_USER_NAME";

// The absolute host path of the machine root, without a trailing slash. The
// first call in a process creates the root and its seeded folders and runs
// the seed hooks.
std::string Root();

// The host folder that holds drive |letter| (any case): C: and every other
// letter live under the root; Z: is the host's "/" (returned as "").
std::string DriveHostPath(char16_t letter);

// The interactive user's name.
std::u16string UserName();

// The host folder where the build put the machine's system programs
// (rundll32.exe): programs of ours that seeding links into every machine's
// C:\Windows\System32.
const char* SystemProgramsDirectory();

// Called with the host root each time a process first uses a machine, after
// the folders exist. Hooks must be idempotent (other processes seed too).
using SeedHook = void (*)(const std::string& root);
void AddSeedHook(SeedHook hook);

// Called when a test switches machines: drop whatever is cached for the
// previous one (open databases, mapped files).
using ResetHook = void (*)();
void AddResetHook(ResetHook hook);

// Forgets the cached root and runs the reset hooks; the next use reads
// $WIN32_MACHINE_ROOT again.
void ResetForTesting();

}  // namespace win32::machine

#endif  // WIN32_MACHINE_MACHINE_H_
