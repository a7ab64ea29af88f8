// The relay behind "post a task, then a reply": the reply goes back to the
// posting thread's default sequenced runner after the task has run.
#ifndef BASE_TASK_TASK_REPLY_PAIR_H_
#define BASE_TASK_TASK_REPLY_PAIR_H_

#include "base/functional/callback_forward.h"

namespace base {

class Location;

namespace internal {

// Posts a relay callback somewhere; |context| is the caller's.
using PostRelayFunction = bool (*)(void* context, const Location& from_here,
                                   OnceClosure relay);

// Wraps |task| and |reply| in one relay and posts it with |post|. Stops the
// process when the post is accepted on a thread without a default sequenced
// runner (the reply would have nowhere to go).
bool PostTaskAndReplyRelay(const Location& from_here, OnceClosure task,
                           OnceClosure reply, PostRelayFunction post,
                           void* context);

}  // namespace internal
}  // namespace base

#endif  // BASE_TASK_TASK_REPLY_PAIR_H_
