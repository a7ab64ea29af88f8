#include "base/functional/bind.h"

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/functional/callback.h"
#include "base/functional/callback_helpers.h"
#include "base/memory/weak_ptr.h"
#include "gtest/gtest.h"

namespace base {
namespace {

// Counts how many instances are alive, so tests can see when a callback
// destroys its bound arguments.
class Tracked {
 public:
  explicit Tracked(int* live) : live_(live) { ++*live_; }
  Tracked(const Tracked& other) : live_(other.live_) { ++*live_; }
  ~Tracked() { --*live_; }
  int value() const { return 7; }

 private:
  int* live_;
};

int Add(int a, int b) { return a + b; }

int TakeTracked(std::unique_ptr<Tracked> tracked) { return tracked->value(); }

class Counter {
 public:
  void Increment(int by) { count_ += by; }
  int Get() const { return count_; }
  WeakPtr<Counter> MakeWeakPtr() { return factory_.MakeWeakPtr(); }
  void InvalidateWeakPtrs() { factory_.InvalidateAll(); }

 private:
  int count_ = 0;
  WeakPtrFactory<Counter> factory_{this};
};

TEST(BindTest, FunctionsMethodsAndLambdas) {
  EXPECT_EQ(5, BindOnce(&Add, 2).Run(3));
  EXPECT_EQ(9, BindRepeating(&Add, 4, 5).Run());

  Counter counter;
  RepeatingCallback<void(int)> increment =
      BindRepeating(&Counter::Increment, Unretained(&counter));
  increment.Run(2);
  increment.Run(3);
  EXPECT_EQ(5, counter.Get());
  EXPECT_EQ(5, BindOnce(&Counter::Get, &counter).Run());

  std::string text = "a";
  BindOnce([](std::string& s, const char* more) { s += more; }, std::ref(text))
      .Run("b");
  EXPECT_EQ("ab", text);

  // A callback can itself be the functor.
  OnceCallback<int(int)> inner = BindOnce(&Add, 10);
  EXPECT_EQ(11, BindOnce(std::move(inner), 1).Run());
}

TEST(BindTest, OnceCallbackOwnsAndReleasesBoundArguments) {
  int live = 0;
  {
    OnceCallback<int()> callback =
        BindOnce(&TakeTracked, std::make_unique<Tracked>(&live));
    EXPECT_EQ(1, live);
    // The move-only argument is handed over to the function, which destroys
    // it; the callback is empty afterwards.
    EXPECT_EQ(7, std::move(callback).Run());
    EXPECT_EQ(0, live);
    EXPECT_TRUE(callback.is_null());
  }
  {
    // Never run: destroying the callback destroys its arguments once.
    OnceClosure callback = BindOnce([](const Tracked&) {}, Tracked(&live));
    EXPECT_EQ(1, live);
  }
  EXPECT_EQ(0, live);
  {
    OnceClosure callback =
        BindOnce([](Tracked*) {}, Owned(std::make_unique<Tracked>(&live)));
    callback.Reset();
    EXPECT_EQ(0, live);
  }
}

TEST(BindTest, RepeatingCopiesShareOneState) {
  int live = 0;
  RepeatingCallback<int()> first =
      BindRepeating([](const Tracked& t) { return t.value(); }, Tracked(&live));
  EXPECT_EQ(1, live);
  RepeatingCallback<int()> second = first;
  EXPECT_EQ(1, live);
  EXPECT_EQ(2, first.state_for_testing()->ref_count.load());
  EXPECT_TRUE(first == second);

  // Running a repeating callback leaves its arguments in place.
  EXPECT_EQ(7, first.Run());
  EXPECT_EQ(7, first.Run());

  // A once callback made from it shares the state too.
  OnceCallback<int()> once = second;
  EXPECT_EQ(3, first.state_for_testing()->ref_count.load());
  EXPECT_EQ(7, std::move(once).Run());
  EXPECT_EQ(2, first.state_for_testing()->ref_count.load());

  first.Reset();
  EXPECT_EQ(1, live);
  second = nullptr;
  EXPECT_EQ(0, live);
}

TEST(BindTest, MoveLeavesSourceEmpty) {
  int live = 0;
  OnceClosure a = BindOnce([](const Tracked&) {}, Tracked(&live));
  OnceClosure b = std::move(a);
  EXPECT_TRUE(a.is_null());  // NOLINT: testing the moved-from state.
  EXPECT_FALSE(b.is_null());
  a.Reset();  // Releasing an empty callback does nothing.

  // Assignment releases the state the target held before.
  OnceClosure c = BindOnce([](const Tracked&) {}, Tracked(&live));
  EXPECT_EQ(2, live);
  c = std::move(b);
  EXPECT_EQ(1, live);
  c = OnceClosure();
  EXPECT_EQ(0, live);
}

TEST(BindTest, MethodBoundToWeakPointer) {
  auto counter = std::make_unique<Counter>();
  RepeatingCallback<void(int)> increment =
      BindRepeating(&Counter::Increment, counter->MakeWeakPtr());
  EXPECT_FALSE(increment.IsCancelled());
  EXPECT_TRUE(increment.MaybeValid());
  increment.Run(4);
  EXPECT_EQ(4, counter->Get());

  counter->InvalidateWeakPtrs();
  increment.Run(4);  // Does nothing.
  EXPECT_EQ(4, counter->Get());
  EXPECT_TRUE(increment.IsCancelled());
  EXPECT_FALSE(increment.MaybeValid());

  // Once the owner is gone the callback is inert but still safe to drop.
  OnceCallback<void(int)> later =
      BindOnce(&Counter::Increment, counter->MakeWeakPtr());
  counter.reset();
  EXPECT_TRUE(later.IsCancelled());
  std::move(later).Run(1);

  // A null weak pointer: reference invalid, so cancelled and not valid.
  OnceCallback<void(int)> null_target =
      BindOnce(&Counter::Increment, WeakPtr<Counter>());
  EXPECT_TRUE(null_target.IsCancelled());
  EXPECT_FALSE(null_target.MaybeValid());
}

TEST(BindTest, OrdinaryCallbackIsNeverCancelled) {
  OnceCallback<int(int)> callback = BindOnce(&Add, 1);
  EXPECT_FALSE(callback.IsCancelled());
  EXPECT_TRUE(callback.MaybeValid());
}

// Bound states built on one thread and freed on another come back, through
// the freeing thread's cache and the shared pool, to threads that build
// more: every reused state must carry its own functor and arguments, states
// of other sizes must not be mixed in, and over-aligned ones keep their
// alignment.
TEST(BindTest, StatesFreedOnAnotherThreadAreReusedIntact) {
  struct alignas(64) Wide {
    int32_t value;
  };
  constexpr int kCount = 500;
  int live = 0;
  for (int round = 0; round < 3; ++round) {
    std::vector<OnceCallback<int()>> small;
    std::vector<OnceCallback<int()>> large;
    std::vector<OnceCallback<int()>> tracked;
    for (int i = 0; i < kCount; ++i) {
      small.push_back(BindOnce(&Add, i, round));
      std::array<int32_t, 64> values{};
      values[63] = i;
      large.push_back(BindOnce(
          [](const std::array<int32_t, 64>& v, int r) { return v[63] + r; },
          values, round));
      tracked.push_back(
          BindOnce(&TakeTracked, std::make_unique<Tracked>(&live)));
    }
    OnceCallback<int()> wide =
        BindOnce([](Wide w) { return w.value; }, Wide{round});
    EXPECT_EQ(0u, reinterpret_cast<uintptr_t>(wide.state_for_testing()) % 64);
    EXPECT_EQ(kCount, live);
    std::thread runner([&] {
      for (int i = 0; i < kCount; ++i) {
        EXPECT_EQ(i + round, std::move(small[i]).Run());
        EXPECT_EQ(i + round, std::move(large[i]).Run());
        EXPECT_EQ(7, std::move(tracked[i]).Run());
      }
      EXPECT_EQ(round, std::move(wide).Run());
    });
    runner.join();
    EXPECT_EQ(0, live);
  }
  // The runner's frees went to the shared pool (the address checker's
  // builds do without it, to see every freed state).
  bool recycled = true;
#if defined(__SANITIZE_ADDRESS__)
  recycled = false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
  recycled = false;
#endif
#endif
  if (recycled) {
    EXPECT_GT(internal::PooledBindStatesForTesting(
                  sizeof(internal::BoundState<int (*)(int, int), int, int>)),
              0u);
  }
}

// A backlog far larger than the pool: the pool keeps a bounded amount
// (4 MiB of blocks per size) and the rest goes back to the allocator.
TEST(BindTest, SharedPoolOfFreedStatesStaysBounded) {
  using State = internal::BoundState<int (*)(int, int), int, int>;
  constexpr int kCount = 200000;
  std::vector<OnceCallback<int()>> callbacks;
  callbacks.reserve(kCount);
  for (int i = 0; i < kCount; ++i) callbacks.push_back(BindOnce(&Add, i, 1));
  std::thread runner([&] {
    for (int i = 0; i < kCount; ++i)
      EXPECT_EQ(i + 1, std::move(callbacks[i]).Run());
  });
  runner.join();
  EXPECT_LE(internal::PooledBindStatesForTesting(sizeof(State)) *
                sizeof(State),
            size_t{4} << 20);
}

TEST(BindDeathTest, RunningNullCallbackStops) {
  EXPECT_DEATH(OnceClosure().Run(), "");
  EXPECT_DEATH(RepeatingClosure().Run(), "");
}

TEST(BindDeathTest, CopyingStateBeingDestroyedStops) {
  RepeatingClosure callback = BindRepeating([] {});
  EXPECT_DEATH(
      {
        callback.state_for_testing()->ref_count.store(0);
        RepeatingClosure copy = callback;
      },
      "");
}

TEST(ScopedCallbackRunnerTest, RunsOnceOnDestructionOrReset) {
  int runs = 0;
  auto count = [](int* n) { ++*n; };
  {
    ScopedCallbackRunner runner(BindOnce(count, &runs));
    EXPECT_EQ(0, runs);
  }
  EXPECT_EQ(1, runs);
  {
    ScopedCallbackRunner runner(BindOnce(count, &runs));
    runner.RunAndReset();
    EXPECT_EQ(2, runs);
    EXPECT_FALSE(runner);
  }
  EXPECT_EQ(2, runs);
  {
    ScopedCallbackRunner runner(BindOnce(count, &runs));
    OnceClosure taken = runner.Release();
  }
  EXPECT_EQ(2, runs);
}

TEST(ScopedCallbackRunnerTest, AssignmentRunsOwnThenTakesOther) {
  int first = 0;
  int second = 0;
  auto count = [](int* n) { ++*n; };
  ScopedCallbackRunner a(BindOnce(count, &first));
  ScopedCallbackRunner b(BindOnce(count, &second));
  a = std::move(b);
  EXPECT_EQ(1, first);
  EXPECT_EQ(0, second);
  EXPECT_FALSE(b);  // NOLINT: testing the moved-from state.

  // Self-assignment neither runs nor drops the closure.
  ScopedCallbackRunner& alias = a;
  a = std::move(alias);
  EXPECT_EQ(0, second);
  EXPECT_TRUE(a);
  a.RunAndReset();
  EXPECT_EQ(1, second);
}

TEST(CallbackHelpersTest, InvalidateAllThenRun) {
  Counter counter;
  WeakPtr<Counter> before = counter.MakeWeakPtr();
  WeakPtrFactory<Counter> factory(&counter);
  WeakPtr<Counter> weak = factory.MakeWeakPtr();
  bool weak_was_valid = true;
  // By the time the closure runs, the factory's earlier pointers are gone.
  BindInvalidateAllThenRun(
      &factory,
      BindOnce([](WeakPtr<Counter>* w, bool* valid) { *valid = !!*w; }, &weak,
               &weak_was_valid))
      .Run();
  EXPECT_FALSE(weak_was_valid);
  EXPECT_TRUE(factory.MakeWeakPtr());
  // Another factory's pointers are untouched.
  EXPECT_TRUE(before);
}

}  // namespace
}  // namespace base
