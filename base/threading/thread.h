// A named thread that runs its own task loop. Starting it creates the
// thread's task controller and message pump; the new thread runs a RunLoop
// until it is stopped. Any thread may post to it through task_runner().
//
//   Thread thread("worker");
//   thread.Start();
//   thread.task_runner()->PostTask(FROM_HERE, BindOnce(&Work));
//   thread.Stop();  // runs what was posted first
#ifndef BASE_THREADING_THREAD_H_
#define BASE_THREADING_THREAD_H_

#include <atomic>
#include <cstddef>
#include <memory>
#include <string>

#include "base/functional/callback.h"
#include "base/memory/scoped_refptr.h"
#include "base/message_loop/message_pump.h"
#include "base/synchronization/lock.h"
#include "base/synchronization/waitable_event.h"
#include "base/threading/platform_thread.h"

namespace base {

class RunLoop;
class SingleThreadTaskRunner;

class Thread : public PlatformThread::Delegate {
 public:
  using MessagePumpFactory = OnceCallback<std::unique_ptr<MessagePump>()>;

  struct Options {
    Options();
    explicit Options(MessagePumpType type);
    Options(Options&&) noexcept;
    Options& operator=(Options&&) noexcept;
    ~Options();

    MessagePumpType message_pump_type = MessagePumpType::kDefault;
    // When set, it makes the pump (on the new thread).
    MessagePumpFactory message_pump_factory;
    size_t stack_size = 0;
    ThreadType thread_type = ThreadType::kDefault;
    bool joinable = true;
  };

  enum class ComMode : int32_t { kNone = 0, kSta = 1, kMta = 2 };

  explicit Thread(const std::string& name);
  Thread(const Thread&) = delete;
  Thread& operator=(const Thread&) = delete;
  // Stops the thread first. A non-joinable thread whose body still runs
  // cannot be waited for; destroying it then stops the process.
  ~Thread() override;

  // The COM apartment the thread enters; before Start.
  void init_com_with_mta(bool use_mta) {
    com_mode_ = use_mta ? ComMode::kMta : ComMode::kSta;
  }

  // A UI pump in a single-threaded apartment, else a default pump.
  bool Start();
  // False when the thread or its pump cannot be created.
  bool StartWithOptions(Options options);
  // Lets the thread finish the tasks queued so far, then leave its loop.
  void StopSoon();
  // StopSoon, then waits for the thread to end (when it is joinable).
  void Stop();

  // Waits until Init has run on the thread.
  void WaitUntilThreadStarted();
  // Waits until the thread has published its id.
  PlatformThreadId GetThreadId();

  // Null before the first start; stays usable (refusing posts) after Stop.
  const scoped_refptr<SingleThreadTaskRunner>& task_runner() const {
    return task_runner_;
  }
  const std::string& thread_name() const { return name_; }
  bool IsRunning() const;

 protected:
  // On the new thread, before the start event and after the loop ends.
  virtual void Init() {}
  virtual void Run(RunLoop* run_loop);
  virtual void CleanUp() {}

 private:
  class Owner;

  void ThreadMain() override;

  enum class State : int32_t {
    kNotStarted = 0,
    kStarted = 1,
    kStopping = 2,
    kStopped = 3,
  };

  ComMode com_mode_ = ComMode::kNone;
  bool joinable_ = true;
  State state_ = State::kNotStarted;
  PlatformThreadHandle thread_;
  Lock thread_lock_;
  std::atomic<PlatformThreadId> id_{0};
  WaitableEvent id_event_;
  std::unique_ptr<Owner> delegate_;
  scoped_refptr<SingleThreadTaskRunner> task_runner_;
  // Published by the thread body.
  std::atomic<RunLoop*> run_loop_{nullptr};
  // Set from the start until the body's very last touch of this object.
  std::atomic<bool> body_running_{false};
  std::string name_;
  WaitableEvent start_event_;
};

}  // namespace base

#endif  // BASE_THREADING_THREAD_H_
