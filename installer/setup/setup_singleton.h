// Keeps two set-up processes from changing one installation at the same
// time, across logons and users. Three machine-wide named objects, named
// from a hash of the target directory, make the lock: a mutex held by the
// set-up at work, an event through which a newcomer asks the holder to stop,
// and a mutex that serialises the newcomers while they ask and wait.
#ifndef INSTALLER_SETUP_SETUP_SINGLETON_H_
#define INSTALLER_SETUP_SETUP_SINGLETON_H_

#include <memory>
#include <string>

#include "base/synchronization/waitable_event.h"
#include "base/time/time.h"
#include "base/win/scoped_handle.h"
#include "win32/types.h"

namespace base {
class CommandLine;
class FilePath;
}  // namespace base

namespace installer {

class InitialPreferences;
class InstallationState;
class InstallerState;

// The names of the three objects for one target directory.
struct SetupSingletonNames {
  std::u16string setup_mutex;
  std::u16string exit_event;
  std::u16string exit_event_mutex;
};
SetupSingletonNames GetSetupSingletonNames(const base::FilePath& target_path);

class SetupSingleton {
 public:
  // Asks the current holder to stop and takes the installation over: on
  // success |installation_state| has been read again and |installer_state|
  // initialised again, since the previous holder may have changed both.
  // Null when another set-up keeps the installation past the time limits,
  // when an object cannot be made, or when |installer_state| has no target.
  static std::unique_ptr<SetupSingleton>
  Acquire(const base::CommandLine& command_line,
          const InitialPreferences& preferences,
          InstallationState* installation_state,
          InstallerState* installer_state);

  SetupSingleton(const SetupSingleton&) = delete;
  SetupSingleton& operator=(const SetupSingleton&) = delete;
  // Releases the installation.
  ~SetupSingleton();

  // True when another set-up asked for the installation within
  // |max_time_to_wait|; zero or less only tests. A long-running holder
  // calls this between steps and stops when it answers true.
  bool WaitForInterrupt(base::TimeDelta max_time_to_wait);

 private:
  SetupSingleton(base::win::ScopedHandle setup_mutex,
                 base::win::ScopedHandle exit_event);

  base::win::ScopedHandle setup_mutex_;
  // The mutex this object owns; INVALID_HANDLE_VALUE while it owns none.
  win32::HANDLE held_mutex_;
  std::unique_ptr<base::WaitableEvent> exit_event_;
};

void DestroySetupSingletonPtr(SetupSingleton* singleton);

}  // namespace installer

#endif  // INSTALLER_SETUP_SETUP_SINGLETON_H_
