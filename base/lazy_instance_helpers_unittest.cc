/*
 * Checks the lazy-instance handshake. The tests cover several threads racing to one construction,
 * a waiter held until the publish, the at-exit destructor, and a null publish that reopens
 * creation.
 */
#include "base/lazy_instance_helpers.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <vector>

#include "base/at_exit.h"
#include "base/threading/platform_thread.h"
#include "base/threading/test/run_on_thread.h"

namespace base {
namespace {

std::atomic<int> g_constructions{0};
std::atomic<int> g_destructions{0};

struct SlowObject {
  SlowObject() {
    ++g_constructions;
    // Long enough for every other thread to find creation under way, past
    // the first millisecond of yielding.
    PlatformThread::Sleep(Milliseconds(30));
    value = 42;
  }
  ~SlowObject() { ++g_destructions; }
  int value = 0;
};

void DestroySlowObject(void* object) {
  delete static_cast<SlowObject*>(object);
}

TEST(LazyInstanceTest, ContendingThreadsBuildOneObject) {
  g_constructions = 0;
  constexpr int kThreads = 8;
  std::atomic<uintptr_t> state{0};
  std::atomic<int> ready{0};
  SlowObject* seen[kThreads] = {};
  std::vector<std::unique_ptr<test::FunctionDelegate>> delegates;
  std::vector<PlatformThreadHandle> handles(kThreads);
  for (int i = 0; i < kThreads; ++i) {
    delegates.push_back(std::make_unique<test::FunctionDelegate>([&, i] {
      // This counter barrier releases all eight threads at almost the same moment, so they contend
      // for the first creation.
      ++ready;
      while (ready < kThreads) PlatformThread::YieldCurrentThread();
      SlowObject* object = GetOrCreateLazyPointer<SlowObject>(
          state, [] { return new SlowObject; }, nullptr, nullptr);
      // Every thread sees the finished object, not one being built.
      EXPECT_EQ(object->value, 42);
      seen[i] = object;
    }));
    ASSERT_TRUE(PlatformThread::Create(0, delegates.back().get(), &handles[i]));
  }
  for (PlatformThreadHandle handle : handles) PlatformThread::Join(handle);
  // Exactly one thread built the object; the other seven waited in NeedsLazyInstance.
  EXPECT_EQ(g_constructions, 1);
  for (SlowObject* object : seen) EXPECT_EQ(object, seen[0]);
  EXPECT_EQ(state.load(), reinterpret_cast<uintptr_t>(seen[0]));
  // No destructor was registered, so the test frees the object itself.
  delete seen[0];
}

TEST(LazyInstanceTest, WaiterReturnsOnlyAfterThePublish) {
  // Starting in the creating state forces the waiter into its yield-then-sleep loop.
  std::atomic<uintptr_t> state{kLazyInstanceStateCreating};
  std::atomic<bool> returned{false};
  bool needs = true;
  test::FunctionDelegate waiter([&] {
    needs = NeedsLazyInstance(state);
    returned = true;
  });
  PlatformThreadHandle handle;
  ASSERT_TRUE(PlatformThread::Create(0, &waiter, &handle));
  PlatformThread::Sleep(Milliseconds(20));
  // After 20 ms the waiter is still spinning, because nothing has been published yet.
  EXPECT_FALSE(returned);
  int object = 0;
  CompleteLazyInstance(state, &object, nullptr, nullptr);
  PlatformThread::Join(handle);
  EXPECT_TRUE(returned);
  EXPECT_FALSE(needs);
}

TEST(LazyInstanceTest, TheDestructorRunsAtExit) {
  g_destructions = 0;
  std::atomic<uintptr_t> state{0};
  {
    // Callbacks registered with the manager run when this block ends, so the destructor count
    // changes only after the closing brace.
    AtExitManager manager;
    ASSERT_TRUE(NeedsLazyInstance(state));
    auto* object = new SlowObject;
    CompleteLazyInstance(state, object, &DestroySlowObject, object);
    EXPECT_FALSE(NeedsLazyInstance(state));
    EXPECT_EQ(g_destructions, 0);
  }
  EXPECT_EQ(g_destructions, 1);
}

TEST(LazyInstanceTest, APublishedNullLetsTheNextCallerTry) {
  std::atomic<uintptr_t> state{0};
  ASSERT_TRUE(NeedsLazyInstance(state));
  // No manager exists: a null object registers nothing, so this is safe.
  CompleteLazyInstance(state, nullptr, &DestroySlowObject, nullptr);
  // The null publish left the state at 0, so the exchange succeeds again.
  EXPECT_TRUE(NeedsLazyInstance(state));
}

}  // namespace
}  // namespace base
