#include "base/memory/checked_ptr.h"

#include <memory>
#include <new>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "corvane/root.h"

namespace base {
namespace {

// A root whose slots carry reference counts, as no root of the program
// does; kept for the process, as roots are.
corvane::CorvaneRoot* CountedRoot() {
  static corvane::CorvaneRoot* root = [] {
    corvane::CorvaneOptions options;
    options.brp = 1;
    return new corvane::CorvaneRoot(options);
  }();
  return root;
}

struct Target {
  int value = 7;
};

// A target freed while pointers still hold it stays allocated (and
// quarantined) until the last of them lets go, however they were copied,
// moved or reassigned; then its slot is freed.
TEST(CheckedPtrTest, FreedTargetWaitsForEveryPointer) {
  corvane::CorvaneRoot* root = CountedRoot();
  void* block = root->Alloc(sizeof(Target));
  auto* target = new (block) Target;
  const uint64_t quarantined = root->cumulative_brp_quarantined_count.load();
  {
    CheckedPtr<Target> first(target);
    CheckedPtr<Target> copy = first;
    CheckedPtr<Target> moved = std::move(copy);
    EXPECT_EQ(copy.get(), nullptr);
    CheckedPtr<Target> assigned;
    assigned = first;
    CheckedPtr<Target>& same = assigned;
    assigned = same;  // the same target: no reference is lost
    assigned = target;
    std::vector<CheckedPtr<Target>> held(3, first);
    EXPECT_EQ(moved->value, 7);

    root->Free(root, block);
    EXPECT_EQ(root->brp_quarantined_count.load(), 1u);
    first = nullptr;
    held.clear();
    moved.Take();
    EXPECT_EQ(root->brp_quarantined_count.load(), 1u);
  }  // |assigned| was the last
  EXPECT_EQ(root->brp_quarantined_count.load(), 0u);
  EXPECT_EQ(root->cumulative_brp_quarantined_count.load(), quarantined + 1);
  const char* problem = root->CheckConsistency();
  EXPECT_EQ(problem, nullptr) << problem;
}

// Without pointers left, a free is immediate.
TEST(CheckedPtrTest, TargetFreedAfterItsPointersIsNotQuarantined) {
  corvane::CorvaneRoot* root = CountedRoot();
  void* block = root->Alloc(sizeof(Target));
  auto* target = new (block) Target;
  const uint64_t quarantined = root->cumulative_brp_quarantined_count.load();
  {
    CheckedPtr<Target> pointer(target);
    EXPECT_EQ(pointer.Take(), target);
    EXPECT_FALSE(pointer);
  }
  root->Free(root, block);
  EXPECT_EQ(root->cumulative_brp_quarantined_count.load(), quarantined);
}

// Anything outside the counted pool is held as a plain pointer.
TEST(CheckedPtrTest, PointersOutsideTheCountedPoolAreOnlyHeld) {
  auto owned = std::make_unique<Target>();
  static Target in_data;
  Target on_stack;
  for (Target* target : {owned.get(), &in_data, &on_stack}) {
    CheckedPtr<Target> pointer(target);
    CheckedPtr<Target> copy = pointer;
    EXPECT_TRUE(copy == target);
    EXPECT_EQ(&*copy, target);
  }
  CheckedPtr<const Target> none;
  EXPECT_FALSE(none);
}

}  // namespace
}  // namespace base
