/*
 * Gives each thread its own record of the notification it delivers.
 */
#include "base/observer_list_threadsafe.h"

namespace base::internal {

CurrentNotification& CurrentNotificationSlot() {
  thread_local CurrentNotification slot;
  return slot;
}

}  // namespace base::internal
