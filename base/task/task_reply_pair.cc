#include "base/task/task_reply_pair.h"

#include <memory>
#include <utility>

#include "base/check.h"
#include "base/functional/bind.h"
#include "base/location.h"
#include "base/task/sequenced_task_runner.h"
#include "base/task/thread_pool.h"

namespace base::internal {

namespace {

// Moves along with the task: first to the target sequence, then (holding
// only the reply) back to the reply sequence.
class TaskReplyPair {
 public:
  TaskReplyPair(const Location& from_here, OnceClosure task, OnceClosure reply,
                scoped_refptr<SequencedTaskRunner> reply_runner)
      : from_here_(from_here),
        task_(std::move(task)),
        reply_(std::move(reply)),
        reply_runner_(std::move(reply_runner)) {}
  TaskReplyPair(TaskReplyPair&&) noexcept = default;
  TaskReplyPair& operator=(TaskReplyPair&&) = delete;

  // The reply belongs to the posting sequence: a relay that dies elsewhere
  // while still holding it sends its callbacks back to be destroyed there.
  ~TaskReplyPair() {
    if (reply_runner_ && reply_ &&
        !reply_runner_->RunsTasksInCurrentSequence()) {
      ScopedTaskRunnerPostingScope posting_scope;
      scoped_refptr<SequencedTaskRunner> runner = reply_runner_;
      // When the post is refused the relay is deliberately leaked: its
      // callbacks must not be destroyed on this sequence.
      runner->DeleteSoon(from_here_, new TaskReplyPair(std::move(*this)));
    }
  }

  static void RunTaskAndPostReply(TaskReplyPair relay) {
    CHECK(relay.task_);
    std::move(relay.task_).Run();
    scoped_refptr<SequencedTaskRunner> reply_runner = relay.reply_runner_;
    const Location from_here = relay.from_here_;
    reply_runner->PostTask(from_here, BindOnce(&RunReply, std::move(relay)));
  }

  static void RunReply(TaskReplyPair relay) {
    CHECK(relay.reply_);
    std::move(relay.reply_).Run();
  }

 private:
  Location from_here_;
  OnceClosure task_;
  OnceClosure reply_;
  scoped_refptr<SequencedTaskRunner> reply_runner_;
};

}  // namespace

bool PostTaskAndReplyRelay(const Location& from_here, OnceClosure task,
                           OnceClosure reply, PostRelayFunction post,
                           void* context) {
  const bool has_default = SequencedTaskRunner::HasThreadDefault();
  scoped_refptr<SequencedTaskRunner> reply_runner;
  if (has_default) reply_runner = SequencedTaskRunner::GetThreadDefault();
  OnceClosure relay =
      BindOnce(&TaskReplyPair::RunTaskAndPostReply,
               TaskReplyPair(from_here, std::move(task), std::move(reply),
                             std::move(reply_runner)));
  const bool accepted = post(context, from_here, std::move(relay));
  CHECK(has_default || !accepted)
      << "A reply needs a default sequenced runner on the posting thread";
  return accepted;
}

}  // namespace base::internal
