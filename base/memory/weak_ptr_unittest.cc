/*
 * Checks weak pointers against their factory. It covers null pointers, invalidation by
 * destruction, by InvalidateAll and by InvalidateAndRelease, and copies, moves and base-class
 * conversion. It also covers concurrent copying on several threads and WeakTarget handing out
 * pointers to itself.
 */
#include "base/memory/weak_ptr.h"

#include <memory>
#include <thread>

#include "gtest/gtest.h"

namespace base {
namespace {

struct Target {
  int value = 3;
};

struct Derived : Target {};

TEST(WeakPtrTest, NullPointerIsInvalid) {
  WeakPtr<Target> ptr;
  EXPECT_FALSE(ptr);
  EXPECT_FALSE(ptr.MaybeValid());
  EXPECT_EQ(nullptr, ptr.get());
  ptr.reset();  // Releasing nothing is fine.
}

TEST(WeakPtrTest, InvalidatedWhenFactoryGoesAway) {
  WeakPtr<Target> ptr;
  Target target;
  {
    WeakPtrFactory<Target> factory(&target);
    ptr = factory.MakeWeakPtr();
    EXPECT_EQ(&target, ptr.get());
    EXPECT_EQ(3, ptr->value);
    // The factory's reference plus the pointer's make two, so the factory reports a weak pointer.
    EXPECT_TRUE(factory.HasWeakPtrs());
  }
  // The flag outlives the factory while a weak pointer holds it.
  EXPECT_FALSE(ptr);
  EXPECT_FALSE(ptr.MaybeValid());
  // A copy of an invalidated pointer shares the same invalidated flag, so the copy is null too.
  WeakPtr<Target> copy = ptr;
  EXPECT_FALSE(copy);
}

TEST(WeakPtrTest, InvalidateAllKeepsLaterPointersValid) {
  Target target;
  WeakPtrFactory<Target> factory(&target);
  WeakPtr<Target> before = factory.MakeWeakPtr();
  WeakPtr<Target> before_copy = before;
  factory.InvalidateAll();
  WeakPtr<Target> after = factory.MakeWeakPtr();
  EXPECT_FALSE(before);
  EXPECT_FALSE(before_copy);
  EXPECT_EQ(&target, after.get());
  EXPECT_TRUE(factory.HasWeakPtrs());
  after.reset();
  // After reset only the factory holds the fresh flag. The earlier pointers still hold the old
  // flag, which HasWeakPtrs does not count.
  EXPECT_FALSE(factory.HasWeakPtrs());
}

TEST(WeakPtrTest, InvalidateAndReleaseThenUseFactory) {
  Target target;
  // Heap-allocated so the factory can be destroyed near the end while pointers made from it
  // remain.
  auto factory = std::make_unique<WeakPtrFactory<Target>>(&target);
  WeakPtr<Target> before = factory->MakeWeakPtr();
  factory->InvalidateAndRelease();
  EXPECT_FALSE(before);
  // Without a flag the factory hands out null pointers and reports none,
  // invalidates nothing twice, and can be destroyed.
  EXPECT_FALSE(factory->MakeWeakPtr());
  EXPECT_FALSE(factory->HasWeakPtrs());
  factory->InvalidateAndRelease();
  // InvalidateAll installs a fresh flag; pointers from it work again.
  factory->InvalidateAll();
  WeakPtr<Target> after = factory->MakeWeakPtr();
  EXPECT_EQ(&target, after.get());
  // Destroying the factory invalidates its fresh flag, so the later pointer reads as null too.
  factory.reset();
  EXPECT_FALSE(after);
  EXPECT_FALSE(before);
}

TEST(WeakPtrTest, CopyMoveAndConvert) {
  Derived target;
  WeakPtrFactory<Derived> factory(&target);
  WeakPtr<Derived> a = factory.MakeWeakPtr();
  WeakPtr<Derived> b = a;
  WeakPtr<Derived> c = std::move(a);
  EXPECT_FALSE(a.MaybeValid());  // NOLINT: testing the moved-from state.
  EXPECT_EQ(&target, b.get());
  EXPECT_EQ(&target, c.get());
  WeakPtr<Target> base_ptr = c;
  EXPECT_EQ(static_cast<Target*>(&target), base_ptr.get());
  b = WeakPtr<Derived>();
  EXPECT_FALSE(b);
  // base_ptr shares the flag it got from c, so InvalidateAll reaches it.
  factory.InvalidateAll();
  EXPECT_FALSE(base_ptr);
}

TEST(WeakPtrTest, CopiesReleasedOnOtherThreads) {
  Target target;
  WeakPtrFactory<Target> factory(&target);
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    // Each thread owns its own copy. Copying and resetting it 1000 times adds and releases
    // references to the one flag concurrently.
    threads.emplace_back([copy = factory.MakeWeakPtr()]() mutable {
      for (int j = 0; j < 1000; ++j) {
        WeakPtr<Target> more = copy;
        more.reset();
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  // Each thread's lambda, and with it its copy, is destroyed once the thread has finished. That
  // leaves the factory as the flag's only holder.
  EXPECT_FALSE(factory.HasWeakPtrs());
}

class Listener : public WeakTarget {
 public:
  int calls = 0;
};

TEST(WeakTargetTest, HandsOutPointersToItself) {
  auto listener = std::make_unique<Listener>();
  WeakPtr<Listener> ptr = listener->MakeWeakPtrAs<Listener>();
  EXPECT_EQ(listener.get(), ptr.get());
  // Destroying the listener destroys its factory, which invalidates the flag.
  listener.reset();
  EXPECT_FALSE(ptr);
}

TEST(WeakPtrTest, DropFlagSwitchStartsClear) {
  EXPECT_FALSE(ShouldDropWeakFlagOnInvalidate());
}

}  // namespace
}  // namespace base
