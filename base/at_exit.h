// The at-exit manager: callbacks that tear process-wide objects down at
// shutdown, run last-in first-out when the manager is destroyed (or when
// ProcessCallbacksNow is called). The program's entry point creates one at
// start; a test may create another, which shadows the first until it is
// destroyed. Registering or processing without a current manager is a
// programming error and crashes the process.
#ifndef BASE_AT_EXIT_H_
#define BASE_AT_EXIT_H_

#include "base/containers/circular_deque.h"
#include "base/functional/callback.h"
#include "base/synchronization/lock.h"

namespace base {

class AtExitManager {
 public:
  using AtExitCallbackType = void (*)(void*);

  // Makes this manager the current one.
  AtExitManager();
  AtExitManager(const AtExitManager&) = delete;
  AtExitManager& operator=(const AtExitManager&) = delete;
  // Runs the callbacks, then makes the previous manager current again.
  ~AtExitManager();

  // Registers |function|(|argument|) with the current manager.
  static void RegisterCallback(AtExitCallbackType function, void* argument);
  // Registers |task| with the current manager.
  static void RegisterTask(OnceClosure task);

  // Runs the current manager's callbacks, newest first. Callbacks registered
  // meanwhile stay registered and do not run in this pass.
  static void ProcessCallbacksNow();

 private:
  Lock lock_;
  CircularDeque<OnceClosure> stack_;
  AtExitManager* const next_manager_;
};

}  // namespace base

#endif  // BASE_AT_EXIT_H_
