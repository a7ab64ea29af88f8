/*
 * Runs a named worker thread with its own task loop. Thread::Owner builds a sequence manager and
 * its default queue on the starting thread, so task_runner() exists before the new thread does.
 * ThreadMain then binds that manager to a pump made by Owner's factory, enters any requested COM
 * apartment, runs Init, signals the start event, and runs a RunLoop. StopSoon posts a task that
 * ends the loop once it is idle, and Stop also joins. body_running_ and the state_ field are
 * shared between the two threads: the destructor, IsRunning and StartWithOptions all rely on them.
 */
#include "base/threading/thread.h"

#include <optional>
#include <utility>

#include "base/check.h"
#include "base/functional/bind.h"
#include "base/location.h"
#include "base/run_loop.h"
#include "base/task/sequence_manager/sequence_manager.h"
#include "base/task/sequence_manager/task_queue_impl.h"
#include "base/task/single_thread_task_runner.h"
#include "base/win/scoped_com_initializer.h"

namespace base {

// The thread's sequence manager with its default task queue, made on the
// starting thread, together with the factory of the pump that the new
// thread binds it to.
class Thread::Owner {
 public:
  // The manager is created unbound, so its default queue and task runner can be handed out before
  // the new thread exists.
  Owner(MessagePumpType type, MessagePumpFactory factory)
      : factory_(std::move(factory)) {
    sequence_manager::SequenceManagerSettings settings;
    settings.message_loop_type = type;
    manager_ =
        sequence_manager::SequenceManager::CreateUnbound(std::move(settings));
    default_queue_ = manager_->CreateTaskQueue(
        sequence_manager::TaskQueueSpec(sequence_manager::kDefaultTq));
    manager_->SetDefaultTaskQueue(default_queue_.get());
  }

  // The queue handle is released before the manager that created it.
  ~Owner() {
    default_queue_.reset();
    manager_.reset();
  }

  scoped_refptr<SingleThreadTaskRunner> GetDefaultTaskRunner() const {
    return default_queue_->task_runner();
  }

  // Called on the new thread, so the pump is created there. Running the once-callback consumes the
  // factory, so each Owner binds at most once.
  void BindToCurrentThread() {
    CHECK(factory_) << "The thread has no pump factory";
    std::unique_ptr<MessagePump> pump = std::move(factory_).Run();
    CHECK(pump != nullptr) << "The pump factory made no pump";
    manager_->BindToMessagePump(std::move(pump));
  }

 private:
  std::unique_ptr<sequence_manager::SequenceManager> manager_;
  sequence_manager::TaskQueueHandle default_queue_;
  MessagePumpFactory factory_;
};

Thread::Options::Options() = default;
Thread::Options::Options(MessagePumpType type) : message_pump_type(type) {}
Thread::Options::Options(Options&&) noexcept = default;
Thread::Options& Thread::Options::operator=(Options&&) noexcept = default;
Thread::Options::~Options() = default;

Thread::Thread(const std::string& name) : name_(name) {}

// Stop joins only a joinable thread. A non-joinable body may still be running and using the
// members freed here.
Thread::~Thread() {
  Stop();
  // A detached body may still run (or not yet have begun) and would use the
  // members freed below.
  CHECK(joinable_ || !body_running_.load(std::memory_order_acquire))
      << "A non-joinable Thread was destroyed while its thread still runs";
  delegate_.reset();
}

// Only an STA apartment picks the UI pump. For example, init_com_with_mta(false) gives kUI, while
// kNone or kMta give kDefault.
bool Thread::Start() {
  Options options(com_mode_ == ComMode::kSta ? MessagePumpType::kUI
                                             : MessagePumpType::kDefault);
  return StartWithOptions(std::move(options));
}

// Restarting is allowed once the previous body has finished. The id event is reset so that
// GetThreadId waits for the new thread's id.
bool Thread::StartWithOptions(Options options) {
  CHECK(!body_running_.load(std::memory_order_acquire))
      << "The thread is already running";
  id_event_.Reset();
  id_.store(0, std::memory_order_relaxed);

  // delegate_ is null on the first start and again after a previous body has reset it. A custom
  // factory overrides message_pump_type and marks the type kCustom.
  if (delegate_ == nullptr) {
    MessagePumpType type = options.message_pump_type;
    MessagePumpFactory factory;
    if (options.message_pump_factory) {
      type = MessagePumpType::kCustom;
      factory = std::move(options.message_pump_factory);
    } else if (type == MessagePumpType::kIO) {
      // The IO pump's completion port is made here, so that a failure is
      // reported to the caller instead of leaving a thread that never wakes.
      std::unique_ptr<MessagePump> pump = MessagePump::Create(type);
      // On this failure no thread is created and delegate_ stays null.
      if (pump == nullptr) return false;
      factory = BindOnce([](std::unique_ptr<MessagePump> made) { return made; },
                         std::move(pump));
    } else {
      // Other pumps are created later, on the new thread.
      factory = BindOnce(&MessagePump::Create, type);
    }
    delegate_ = std::make_unique<Owner>(type, std::move(factory));
    task_runner_ = delegate_->GetDefaultTaskRunner();
  }

  start_event_.Reset();
  state_ = State::kStarted;
  bool created;
  {
    // The lock keeps Stop from reading thread_ while it is half written. body_running_ is set
    // before the body can start and is cleared again if creation fails.
    AutoLock lock(thread_lock_);
    body_running_.store(true, std::memory_order_release);
    if (options.joinable) {
      created = PlatformThread::CreateWithType(options.stack_size, this,
                                               &thread_, options.thread_type);
    } else {
      created = PlatformThread::CreateNonJoinableWithType(
          options.stack_size, this, options.thread_type);
    }
    if (!created) body_running_.store(false, std::memory_order_release);
  }
  if (!created) return false;
  joinable_ = options.joinable;
  return true;
}

// Only a started thread moves to kStopping, so repeated calls post just one quit task.
// QuitWhenIdle lets the tasks already queued run first.
void Thread::StopSoon() {
  if (state_ != State::kStarted) return;
  state_ = State::kStopping;
  task_runner_->PostTask(
      Location::Current("StopSoon", "base/threading/thread.cc", 324),
      BindOnce(
          [](Thread* thread) {
            RunLoop* run_loop =
                thread->run_loop_.load(std::memory_order_acquire);
            if (run_loop != nullptr) run_loop->QuitWhenIdle();
          },
          this));
}

// thread_ stays null for a non-joinable thread, so no join happens and state_ remains kStopping.
void Thread::Stop() {
  AutoLock lock(thread_lock_);
  StopSoon();
  if (!thread_.is_null()) {
    PlatformThread::Join(thread_);
    thread_ = PlatformThreadHandle();
    state_ = State::kStopped;
  }
}

void Thread::WaitUntilThreadStarted() {
  // A thread that was never started returns at once. Otherwise this blocks until Init has run.
  if (state_ == State::kNotStarted) return;
  start_event_.Wait(FROM_HERE);
}

PlatformThreadId Thread::GetThreadId() {
  id_event_.Wait(FROM_HERE);
  return id_.load(std::memory_order_acquire);
}

// Becomes false as soon as StopSoon runs, even while the loop is still draining.
bool Thread::IsRunning() const {
  return body_running_.load(std::memory_order_acquire) &&
         state_ == State::kStarted;
}

void Thread::Run(RunLoop* run_loop) {
  run_loop->Run(Location::Current("Run", "base/threading/thread.cc", 356));
}

void Thread::ThreadMain() {
  PlatformThread::SetName(name_);
  // The id is published before the pump is bound, so GetThreadId does not wait for pump creation.
  id_.store(PlatformThread::CurrentId(), std::memory_order_release);
  id_event_.Signal();
  delegate_->BindToCurrentThread();
  // STA uses the default constructor, MTA passes kMta, and kNone enters no apartment.
  std::optional<win::ScopedComInitializer> com;
  if (com_mode_ == ComMode::kSta) {
    com.emplace();
  } else if (com_mode_ == ComMode::kMta) {
    com.emplace(win::ScopedComInitializer::kMta);
  }
  Init();
  start_event_.Signal();
  {
    RunLoop run_loop;
    run_loop_.store(&run_loop, std::memory_order_release);
    Run(&run_loop);
    // CleanUp runs while COM is still initialized. The manager is then freed on the thread that
    // ran it.
    CleanUp();
    com.reset();
    delegate_.reset();
    run_loop_.store(nullptr, std::memory_order_release);
  }
  // The last touch of this object: after it the owner may destroy it.
  body_running_.store(false, std::memory_order_release);
}

}  // namespace base
