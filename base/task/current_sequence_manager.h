// Accessors of the current thread's task controller (its sequence manager):
// which pump it runs, and the IO pump's handler registration.
#ifndef BASE_TASK_CURRENT_SEQUENCE_MANAGER_H_
#define BASE_TASK_CURRENT_SEQUENCE_MANAGER_H_

#include "win32/types.h"

namespace base {

class IOHandler;
class MessagePump;
enum class MessagePumpType : int32_t;

class CurrentSequenceManager {
 public:
  // What a bound task controller exposes through the accessors.
  class Manager {
   public:
    virtual MessagePumpType GetPumpType() const = 0;
    virtual MessagePump* GetBoundPump() = 0;

   protected:
    virtual ~Manager() = default;
  };

  CurrentSequenceManager() = delete;

  // The calling thread's bound manager, or null.
  static Manager* Get();
  // Set by a manager while it is bound to the calling thread.
  static void SetForCurrentThread(Manager* manager);

  static bool RunsUIPump();
  static bool RunsIOPump();
  // Through the thread's IO pump; false on a thread without one.
  static bool RegisterIOHandler(win32::HANDLE file, IOHandler* handler);
  static bool RegisterJobObject(win32::HANDLE job, IOHandler* handler);
};

}  // namespace base

#endif  // BASE_TASK_CURRENT_SEQUENCE_MANAGER_H_
