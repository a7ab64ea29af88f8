#include "installer/setup/setup_singleton.h"

#include <cstdint>
#include <utility>

#include "base/command_line.h"
#include "base/files/file_path.h"
#include "base/hash/city_v10.h"
#include "base/strings/string_number_conversions.h"
#include "installer/setup/installer_state.h"
#include "installer/util/initial_preferences.h"
#include "installer/util/installation_state.h"
#include "win32/errors.h"
#include "win32/kernel32/handles.h"
#include "win32/kernel32/mutex.h"
#include "win32/kernel32/synch.h"

namespace installer {

namespace {

constexpr win32::DWORD kExitEventMutexWaitMs = 5000;
constexpr win32::DWORD kSetupMutexWaitMs = 5000;

// An abandoned mutex (its owner died) is ours all the same.
bool WaitTookMutex(win32::DWORD result) {
  return result == win32::WAIT_OBJECT_0 || result == win32::WAIT_ABANDONED_0;
}

}  // namespace

SetupSingletonNames GetSetupSingletonNames(const base::FilePath& target_path) {
  // The hash covers the path's UTF-16LE code units as stored: no case
  // folding, no terminator. Other set-up processes compute the same names.
  const std::u16string& path = target_path.value();
  const std::u16string n = base::Uint64ToWString(
      base::cityhash_v10::CityHash64(reinterpret_cast<const char*>(path.data()),
                                     path.size() * sizeof(char16_t)));
  return {u"Global\\LumoraSetupMutex_" + n,
          u"Global\\LumoraSetupExitEvent_" + n,
          u"Global\\LumoraSetupExitEventMutex_" + n};
}

// static
std::unique_ptr<SetupSingleton>
SetupSingleton::Acquire(const base::CommandLine& command_line,
                        const InitialPreferences& preferences,
                        InstallationState* installation_state,
                        InstallerState* installer_state) {
  // Without a target there is nothing to lock, and a name derived from an
  // empty path would collide for every such run.
  if (installer_state->target_path().empty()) return nullptr;
  const SetupSingletonNames names =
      GetSetupSingletonNames(installer_state->target_path());

  base::win::ScopedHandle setup_mutex(
      win32::CreateMutexW(nullptr, false, names.setup_mutex.c_str()));
  if (!setup_mutex.IsValid()) return nullptr;

  base::win::ScopedHandle exit_event(
      win32::CreateEventW(nullptr, /*manual_reset=*/true,
                          /*initial_state=*/false, names.exit_event.c_str()));
  if (!exit_event.IsValid()) return nullptr;

  std::unique_ptr<SetupSingleton> singleton(
      new SetupSingleton(std::move(setup_mutex), std::move(exit_event)));

  base::win::ScopedHandle exit_event_mutex(
      win32::CreateMutexW(nullptr, false, names.exit_event_mutex.c_str()));
  if (!exit_event_mutex.IsValid()) return nullptr;

  if (!WaitTookMutex(win32::WaitForSingleObject(exit_event_mutex.Get(),
                                                kExitEventMutexWaitMs))) {
    return nullptr;
  }

  // Ask the holder, if any, to let go.
  singleton->exit_event_->Signal();

  if (!WaitTookMutex(win32::WaitForSingleObject(singleton->setup_mutex_.Get(),
                                                kSetupMutexWaitMs))) {
    // The event stays signaled: the next set-up that succeeds resets it.
    win32::ReleaseMutex(exit_event_mutex.Get());
    return nullptr;
  }

  singleton->held_mutex_ = singleton->setup_mutex_.Get();
  singleton->exit_event_->Reset();
  win32::ReleaseMutex(exit_event_mutex.Get());
  exit_event_mutex.Close();

  installation_state->Initialize();
  installer_state->Initialize(command_line, preferences, *installation_state);
  return singleton;
}

SetupSingleton::SetupSingleton(base::win::ScopedHandle setup_mutex,
                               base::win::ScopedHandle exit_event)
    : setup_mutex_(std::move(setup_mutex)),
      held_mutex_(win32::INVALID_HANDLE_VALUE),
      exit_event_(
          std::make_unique<base::WaitableEvent>(std::move(exit_event))) {}

SetupSingleton::~SetupSingleton() {
  exit_event_.reset();
  if (held_mutex_ != win32::INVALID_HANDLE_VALUE)
    win32::ReleaseMutex(held_mutex_);
  setup_mutex_.Close();
}

bool SetupSingleton::WaitForInterrupt(base::TimeDelta max_time_to_wait) {
  return exit_event_->TimedWait(max_time_to_wait);
}

void DestroySetupSingletonPtr(SetupSingleton* singleton) { delete singleton; }

}  // namespace installer
