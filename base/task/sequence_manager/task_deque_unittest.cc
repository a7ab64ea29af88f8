#include <memory>
#include <vector>

#include "base/functional/bind.h"
#include "base/location.h"
#include "base/task/sequence_manager/task_deque.h"
#include "gtest/gtest.h"

namespace base::sequence_manager::internal {
namespace {

// A task whose sequence order is |order|; running it logs that order, and
// destroying it counts one.
Task MakeTask(int order, std::vector<int>* ran,
              std::shared_ptr<int> alive = nullptr) {
  PostedTask posted(
      nullptr,
      BindOnce([](std::vector<int>* ran, int order,
                  const std::shared_ptr<int>&) { ran->push_back(order); },
               ran, order, std::move(alive)),
      FROM_HERE, TimeDelta(), true, 0);
  return Task(std::move(posted), static_cast<EnqueueOrder>(order));
}

std::vector<int> Orders(const TaskDeque& deque) {
  std::vector<int> orders;
  for (const Task& task : deque) orders.push_back(task.sequence_num);
  return orders;
}

// Several blocks' worth of tasks, pushed at both ends and drained from the
// front, keep their order across block boundaries.
TEST(TaskDequeTest, OrderAcrossBlocksAtBothEnds) {
  const int n = static_cast<int>(TaskDeque::kBlockCapacity) * 3 + 5;
  std::vector<int> ran;
  TaskDeque deque;
  for (int i = 0; i < n; ++i) deque.push_back(MakeTask(1000 + i, &ran));
  for (int i = 0; i < n; ++i) deque.push_front(MakeTask(999 - i, &ran));
  ASSERT_EQ(deque.size(), static_cast<size_t>(2 * n));
  std::vector<int> expected;
  for (int i = 1000 - n; i < 1000 + n; ++i) expected.push_back(i);
  EXPECT_EQ(Orders(deque), expected);
  EXPECT_EQ(deque.back().sequence_num, 1000 + n - 1);

  while (!deque.empty()) {
    Task task = std::move(deque.front());
    deque.pop_front();
    std::move(task.task).Run();
  }
  EXPECT_EQ(ran, expected);
  EXPECT_TRUE(deque.begin() == deque.end());
  // Emptied, the deque takes tasks again at either end.
  deque.push_front(MakeTask(7, &ran));
  deque.push_back(MakeTask(8, &ran));
  EXPECT_EQ(Orders(deque), (std::vector<int>{7, 8}));
}

// The back of the queue is found without reading the tail block: it must
// follow every change of the tail, whatever made it (a push at the front
// into an empty deque, a swap, a drained deque, a full tail block), and
// making room ahead of an append must add nothing by itself.
TEST(TaskDequeTest, BackFollowsEveryChangeOfTheTail) {
  const int per_block = static_cast<int>(TaskDeque::kBlockCapacity);
  std::vector<int> ran;
  std::vector<int> expected;

  // A front push into an empty deque starts a block that is full at its
  // back: the next push at the back needs a block of its own.
  TaskDeque front_first;
  front_first.push_front(MakeTask(1, &ran));
  front_first.push_back(MakeTask(2, &ran));
  EXPECT_EQ(front_first.back().sequence_num, 2);
  EXPECT_EQ(Orders(front_first), (std::vector<int>{1, 2}));

  // Swapped deques keep appending where their own tails end: one with a
  // full tail block, one with a single task.
  TaskDeque full;
  TaskDeque single;
  for (int i = 0; i < per_block; ++i) full.push_back(MakeTask(i, &ran));
  single.push_back(MakeTask(500, &ran));
  full.swap(single);
  full.push_back(MakeTask(501, &ran));
  single.push_back(MakeTask(per_block, &ran));
  EXPECT_EQ(Orders(full), (std::vector<int>{500, 501}));
  EXPECT_EQ(full.back().sequence_num, 501);
  expected.clear();
  for (int i = 0; i <= per_block; ++i) expected.push_back(i);
  EXPECT_EQ(Orders(single), expected);
  EXPECT_EQ(single.back().sequence_num, per_block);

  // Drained to nothing (the tail block goes), then appended to again.
  while (!single.empty()) single.pop_front();
  single.push_back(MakeTask(7, &ran));
  EXPECT_EQ(Orders(single), (std::vector<int>{7}));

  // Room made ahead of each append, also when the tail block is full and
  // twice in a row, holds no task until the append comes.
  TaskDeque prepared;
  expected.clear();
  for (int i = 0; i < 2 * per_block + 1; ++i) {
    prepared.PrepareBack();
    if (i % 5 == 0) prepared.PrepareBack();
    EXPECT_EQ(prepared.size(), static_cast<size_t>(i));
    Task& added = prepared.emplace_back(MakeTask(i, &ran));
    EXPECT_EQ(&added, &prepared.back());
    expected.push_back(i);
  }
  EXPECT_EQ(Orders(prepared), expected);
  EXPECT_TRUE(ran.empty());
}

TEST(TaskDequeTest, SwapMoveAndClearDestroyEveryTaskOnce) {
  std::vector<int> ran;
  auto alive = std::make_shared<int>(0);
  TaskDeque a;
  TaskDeque b;
  const int n = static_cast<int>(TaskDeque::kBlockCapacity) + 3;
  for (int i = 0; i < n; ++i) a.push_back(MakeTask(i, &ran, alive));
  b.push_back(MakeTask(100, &ran, alive));
  a.swap(b);
  EXPECT_EQ(Orders(a), (std::vector<int>{100}));
  EXPECT_EQ(b.size(), static_cast<size_t>(n));
  TaskDeque moved(std::move(b));
  EXPECT_TRUE(b.empty());
  EXPECT_EQ(moved.size(), static_cast<size_t>(n));
  EXPECT_EQ(alive.use_count(), n + 2);
  moved.clear();
  EXPECT_EQ(alive.use_count(), 2);
  a = TaskDeque();
  EXPECT_EQ(alive.use_count(), 1);
  EXPECT_TRUE(ran.empty());
}

// Blocks drained from one deque serve another through the pool, which
// keeps no more than its limit and frees them all on request.
TEST(TaskDequeTest, PoolPassesDrainedBlocksOnUpToItsLimit) {
  std::vector<int> ran;
  TaskDeque::BlockPool pool;
  const int per_block = static_cast<int>(TaskDeque::kBlockCapacity);
  {
    TaskDeque drained(&pool);
    const int blocks = TaskDeque::BlockPool::kMaxBlocks + 4;
    for (int i = 0; i < per_block * blocks; ++i)
      drained.push_back(MakeTask(i, &ran));
    while (!drained.empty()) drained.pop_front();
    // One block stays with the deque, the pool holds its limit.
    EXPECT_EQ(pool.size_for_testing(), TaskDeque::BlockPool::kMaxBlocks);
  }
  EXPECT_EQ(pool.size_for_testing(), TaskDeque::BlockPool::kMaxBlocks);
  TaskDeque filled(&pool);
  for (int i = 0; i < per_block * 3; ++i) filled.push_back(MakeTask(i, &ran));
  EXPECT_EQ(pool.size_for_testing(), TaskDeque::BlockPool::kMaxBlocks - 3);
  pool.ReleaseAll();
  EXPECT_EQ(pool.size_for_testing(), 0);
  EXPECT_EQ(filled.size(), static_cast<size_t>(per_block * 3));
}

}  // namespace
}  // namespace base::sequence_manager::internal
