/*
 * Tests pin CircularDeque's exact growth and shrink sequences, element order when the ring wraps
 * past the buffer's last slot, and that elements are destroyed exactly once through moves, swaps
 * and reallocation.
 */
#include "base/containers/circular_deque.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace base {
namespace {

TEST(CircularDequeTest, GrowsByAtLeastAQuarter) {
  CircularDeque<int> deque;
  EXPECT_EQ(deque.capacity(), 0u);
  // Capacity after the n-th push, n = 1, 2, ...
  const size_t expected[] = {3, 3, 3, 4, 5, 6, 7, 8, 10, 10, 12, 12, 15};
  // Traced: push 4 gives max(3, 4, 3 + 0) = 4, push 9 gives max(3, 9, 8 + 2) = 10, and push 13
  // gives max(3, 13, 12 + 3) = 15.
  for (size_t i = 0; i < std::size(expected); ++i) {
    deque.push_back(static_cast<int>(i));
    EXPECT_EQ(deque.capacity(), expected[i]) << "after push " << i + 1;
  }
  for (size_t i = 0; i < deque.size(); ++i) EXPECT_EQ(deque[i], int(i));
}

TEST(CircularDequeTest, ShrinksWhenHalfEmpty) {
  CircularDeque<int> deque;
  for (int i = 0; i < 13; ++i) deque.push_back(i);
  ASSERT_EQ(deque.capacity(), 15u);
  // Size 12 leaves 3 free: kept. Shrinking starts when free >= size.
  std::vector<size_t> capacities;
  while (!deque.empty()) {
    deque.pop_back();
    capacities.push_back(deque.capacity());
  }
  // Size 7 leaves 8 free, so capacity drops to max(3, 7 + 7 / 4) = 8; at sizes 1 and 0 capacity is
  // already at the minimum and stays 3.
  const std::vector<size_t> expected = {15, 15, 15, 15, 15, 8, 8,
                                        8,  5,  5,  3,  3,  3};
  EXPECT_EQ(capacities, expected);
}

TEST(CircularDequeTest, KeepsOrderAcrossTheWrapAndGrowth) {
  CircularDeque<int> deque;
  // Push at both ends so the elements wrap around the buffer's end.
  for (int i = 0; i < 3; ++i) {
    deque.push_back(10 + i);
    deque.push_front(9 - i);
  }
  // Each front push here finds begin_ at 0, at the start or after a growth, and lands in slot
  // capacity_, so index 0 sits in the buffer's last slot and operator[] must wrap.
  ASSERT_EQ(deque.size(), 6u);
  for (int i = 0; i < 6; ++i) EXPECT_EQ(deque[i], 7 + i);
  EXPECT_EQ(deque.front(), 7);
  EXPECT_EQ(deque.back(), 12);
  deque.pop_front();
  deque.pop_back();
  EXPECT_EQ(deque.front(), 8);
  EXPECT_EQ(deque.back(), 11);
}

TEST(CircularDequeTest, OwnsMoveOnlyElements) {
  auto counter = std::make_shared<int>(0);
  {
    CircularDeque<std::shared_ptr<int>> deque;
    for (int i = 0; i < 9; ++i) deque.push_back(counter);
    // Ten owners are the test's pointer and nine copies; moving elements into larger buffers on
    // pushes 4 through 9 left no extra references.
    EXPECT_EQ(counter.use_count(), 10);
    deque.pop_back();
    EXPECT_EQ(counter.use_count(), 9);

    CircularDeque<std::shared_ptr<int>> other(std::move(deque));
    EXPECT_TRUE(deque.empty());
    EXPECT_EQ(other.size(), 8u);
    CircularDeque<std::shared_ptr<int>> swapped;
    swapped.swap(other);
    EXPECT_EQ(swapped.size(), 8u);
    EXPECT_EQ(counter.use_count(), 9);
  }
  EXPECT_EQ(counter.use_count(), 1);
}

}  // namespace
}  // namespace base
