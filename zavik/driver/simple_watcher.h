// Watching one handle through a trap: whenever the handle becomes ready,
// a callback runs on the watcher's own task runner.
#ifndef ZAVIK_DRIVER_SIMPLE_WATCHER_H_
#define ZAVIK_DRIVER_SIMPLE_WATCHER_H_

#include <cstddef>
#include <cstdint>

#include "base/functional/callback.h"
#include "base/memory/scoped_refptr.h"
#include "base/memory/weak_ptr.h"
#include "base/task/sequenced_task_runner.h"
#include "zavik/api.h"
#include "zavik/ref_counted.h"

namespace zavik::driver {

// Filled by the arming call for a trap that could not be armed.
struct BlockingEvent {
  uint32_t size = sizeof(BlockingEvent);
  uint32_t flags = 0;
  uint64_t trigger_context = 0;
  uint32_t result = 0;
  uint32_t reserved = 0;
  uint64_t signals_state = 0;
};
static_assert(sizeof(BlockingEvent) == 32);

using ArmTrapFunction = Result (*)(uint64_t trap, const void* options,
                                   uint32_t* num_blocking_events,
                                   BlockingEvent* blocking_events);

// The entry points an embedder installs. |size| tells how much of the table
// the installer knew of; the arming entry sits at byte 256.
struct SystemThunks {
  uint32_t size = 0;
  uint32_t reserved = 0;
  void* entries[31] = {};
  ArmTrapFunction arm_trap = nullptr;
};
static_assert(offsetof(SystemThunks, arm_trap) == 256);

// Copies |thunks| into the process's table (|thunks| null clears it).
void InstallSystemThunks(const SystemThunks* thunks);

// Forwards to the installed arming entry: 12 when the installed table is
// too short to hold it; fatal when nothing was installed.
Result ArmTrap(uint64_t trap, const void* options,
               uint32_t* num_blocking_events, BlockingEvent* blocking_events);

inline constexpr Result kResultWatchCancelled = 1;
inline constexpr Result kResultWatchNotFound = 5;
inline constexpr Result kResultWatchFailedPrecondition = 9;
inline constexpr Result kResultWatchUnimplemented = 12;

class SimpleWatcher {
 public:
  enum class ArmingPolicy : uint32_t { kAutomatic = 0, kManual = 1 };
  using ReadyCallback =
      base::RepeatingCallback<void(Result result, uint64_t signals_state)>;

  SimpleWatcher(ArmingPolicy policy,
                scoped_refptr<base::SequencedTaskRunner> runner,
                const char* tag);
  SimpleWatcher(const SimpleWatcher&) = delete;
  SimpleWatcher& operator=(const SimpleWatcher&) = delete;
  ~SimpleWatcher();

  // The name its owner gave the watcher, for traces and logs.
  const char* tag() const { return tag_; }

  // Starts watching |handle| through the armed |trap|; a new watch gets a
  // new identifier, so notifications of an earlier one are dropped.
  void Watch(uint64_t trap, uint64_t handle, ReadyCallback callback);

  // Arms the trap; when it cannot be armed because the handle is already
  // ready (or never can be), posts the notification at once.
  void ArmOrNotify();

  // Runs on the watcher's task runner.
  void OnHandleReady(uint32_t watch_id, Result result, uint64_t state);

  bool IsWatching() const { return context_ != nullptr; }
  uint64_t handle() const { return handle_; }
  uint32_t watch_id() const { return watch_id_; }

 private:
  class Context : public RefCounted {};

  const ArmingPolicy policy_;
  scoped_refptr<base::SequencedTaskRunner> runner_;
  uint64_t trap_ = 0;
  Ref<Context> context_;
  uint64_t handle_ = 0;
  uint32_t watch_id_ = 0;
  ReadyCallback callback_;
  const char* const tag_;
  base::WeakPtrFactory<SimpleWatcher> weak_factory_{this};
};

}  // namespace zavik::driver

#endif  // ZAVIK_DRIVER_SIMPLE_WATCHER_H_
