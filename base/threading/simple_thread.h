// A thread body that names itself, signals that it started and runs once.
// DelegateSimpleThread runs a delegate's Run.
#ifndef BASE_THREADING_SIMPLE_THREAD_H_
#define BASE_THREADING_SIMPLE_THREAD_H_

#include <atomic>
#include <string>

#include "base/synchronization/waitable_event.h"
#include "base/threading/platform_thread.h"

namespace base {

class SimpleThread : public PlatformThread::Delegate {
 public:
  explicit SimpleThread(const std::string& name);
  SimpleThread(const SimpleThread&) = delete;
  SimpleThread& operator=(const SimpleThread&) = delete;
  // The thread must have been joined.
  ~SimpleThread() override;

  // Starts the thread and waits until it has begun; false when it could not
  // be created.
  bool Start();
  void Join();

  PlatformThreadId tid() const { return tid_.load(std::memory_order_acquire); }
  const std::string& name() const { return name_; }

  virtual void Run() = 0;

 private:
  void ThreadMain() override;

  const std::string name_;
  WaitableEvent start_event_;
  std::atomic<PlatformThreadId> tid_{0};
  PlatformThreadHandle handle_;
  bool joined_ = true;
};

class DelegateSimpleThread : public SimpleThread {
 public:
  class Delegate {
   public:
    virtual ~Delegate() = default;
    virtual void Run() = 0;
  };

  DelegateSimpleThread(Delegate* delegate, const std::string& name)
      : SimpleThread(name), delegate_(delegate) {}

  void Run() override;

 private:
  Delegate* delegate_;
};

}  // namespace base

#endif  // BASE_THREADING_SIMPLE_THREAD_H_
