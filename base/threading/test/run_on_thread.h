// Runs a piece of a test on a thread of its own, so that per-thread state
// (thread type, votes, boosts, names) starts fresh.
#ifndef BASE_THREADING_TEST_RUN_ON_THREAD_H_
#define BASE_THREADING_TEST_RUN_ON_THREAD_H_

#include <gtest/gtest.h>

#include <functional>
#include <utility>

#include "base/threading/platform_thread.h"

namespace base::test {

class FunctionDelegate : public PlatformThread::Delegate {
 public:
  explicit FunctionDelegate(std::function<void()> function)
      : function_(std::move(function)) {}
  void ThreadMain() override { function_(); }

 private:
  std::function<void()> function_;
};

// Starts |function| on a new thread of |type| and waits for it to end.
inline void RunOnNewThread(std::function<void()> function,
                           ThreadType type = ThreadType::kDefault) {
  FunctionDelegate delegate(std::move(function));
  PlatformThreadHandle handle;
  ASSERT_TRUE(PlatformThread::CreateWithType(0, &delegate, &handle, type));
  PlatformThread::Join(handle);
}

}  // namespace base::test

#endif  // BASE_THREADING_TEST_RUN_ON_THREAD_H_
