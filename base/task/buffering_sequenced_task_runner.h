// A sequenced runner that queues what is posted to it until it is given a
// target, then hands the queue over in posting order and forwards later
// posts straight to the target.
#ifndef BASE_TASK_BUFFERING_SEQUENCED_TASK_RUNNER_H_
#define BASE_TASK_BUFFERING_SEQUENCED_TASK_RUNNER_H_

#include <atomic>
#include <cstdint>
#include <vector>

#include "base/location.h"
#include "base/memory/scoped_refptr.h"
#include "base/synchronization/lock.h"
#include "base/task/sequenced_task_runner.h"
#include "base/threading/platform_thread.h"

namespace base {

class BufferingSequencedTaskRunner : public SequencedTaskRunner {
 public:
  BufferingSequencedTaskRunner();

  // Once: sets the target and posts the queued tasks to it in order.
  void Start(scoped_refptr<SequencedTaskRunner> target);

  bool PostDelayedTask(const Location& from_here, OnceClosure task,
                       int64_t delay_microseconds) override;
  bool PostNonNestableDelayedTask(const Location& from_here, OnceClosure task,
                                  int64_t delay_microseconds) override;
  // Before the start: true only on the creating thread.
  bool RunsTasksInCurrentSequence() const override;

 private:
  ~BufferingSequencedTaskRunner() override;

  struct Queued {
    Location from_here;
    OnceClosure task;
    int64_t delay_microseconds;
    bool non_nestable;
  };

  bool Post(const Location& from_here, OnceClosure task,
            int64_t delay_microseconds, bool non_nestable);

  Lock lock_;
  const PlatformThreadId creating_thread_;
  // Published once the target is set; read without the lock.
  std::atomic<SequencedTaskRunner*> published_target_{nullptr};
  bool started_ = false;
  scoped_refptr<SequencedTaskRunner> target_;
  std::vector<Queued> queue_;
};

}  // namespace base

#endif  // BASE_TASK_BUFFERING_SEQUENCED_TASK_RUNNER_H_
