/*
 * Start creates the platform thread and blocks on start_event_ until ThreadMain has stored the
 * thread id and set the name, so tid() is ready once Start returns. joined_ is true whenever no
 * thread is running: Start clears it, Join sets it, and the destructor requires it.
 */
#include "base/threading/simple_thread.h"

#include <utility>

#include "base/check.h"
#include "base/location.h"

namespace base {

SimpleThread::SimpleThread(const std::string& name) : name_(name) {}

SimpleThread::~SimpleThread() {
  CHECK(joined_) << "A SimpleThread was destroyed before it was joined";
}

bool SimpleThread::Start() {
  CHECK(joined_) << "The thread is already running";
  if (!PlatformThread::Create(0, this, &handle_)) return false;
  joined_ = false;
  start_event_.Wait(FROM_HERE);
  return true;
}

void SimpleThread::Join() {
  if (joined_) return;
  PlatformThread::Join(handle_);
  handle_ = PlatformThreadHandle();
  joined_ = true;
}

void SimpleThread::ThreadMain() {
  tid_.store(PlatformThread::CurrentId(), std::memory_order_release);
  PlatformThread::SetName(name_);
  start_event_.Signal();
  Run();
}

void DelegateSimpleThread::Run() {
  CHECK(delegate_ != nullptr);
  // The pointer is cleared before the delegate runs, so a second Run fails the check.
  Delegate* delegate = std::exchange(delegate_, nullptr);
  delegate->Run();
}

}  // namespace base
