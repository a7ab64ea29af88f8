#include <memory>
#include <vector>

#include "base/task/sequence_manager/ring_queue.h"
#include "gtest/gtest.h"

namespace base::sequence_manager::internal {
namespace {

// Move-only, and counts the live instances so a leak or a double
// destruction shows.
struct Item {
  explicit Item(int value, int* live) : value(value), live(live) { ++*live; }
  Item(Item&& other) noexcept : value(other.value), live(other.live) {
    other.value = -1;
    ++*live;
  }
  Item& operator=(Item&& other) noexcept {
    value = other.value;
    other.value = -1;
    return *this;
  }
  ~Item() { --*live; }
  int value;
  int* live;
};

std::vector<int> Values(const RingQueue<Item>& queue) {
  std::vector<int> values;
  for (const Item& item : queue) values.push_back(item.value);
  return values;
}

// Pushes at both ends and pops so the contents wrap around the buffer end
// before it grows: the order survives the move into the larger buffer.
TEST(RingQueueTest, KeepsOrderAcrossWrapAndGrowth) {
  int live = 0;
  {
    RingQueue<Item> queue;
    for (int i = 0; i < 6; ++i) queue.emplace_back(i, &live);
    for (int i = 0; i < 4; ++i) queue.pop_front();
    for (int i = 6; i < 11; ++i) queue.emplace_back(i, &live);
    queue.push_front(Item(3, &live));
    EXPECT_EQ(8u, queue.capacity());
    EXPECT_EQ(8u, queue.size());
    queue.emplace_back(11, &live);  // Full: grows.
    EXPECT_EQ(16u, queue.capacity());
    EXPECT_EQ((std::vector<int>{3, 4, 5, 6, 7, 8, 9, 10, 11}), Values(queue));
    EXPECT_EQ(3, queue.front().value);
    EXPECT_EQ(11, queue.back().value);
    EXPECT_EQ(9, live);
  }
  EXPECT_EQ(0, live);
}

// A filled and drained queue, swapped with another as the task queues do,
// keeps both buffers: no further allocation once the two have grown.
TEST(RingQueueTest, DrainingAndSwappingKeepBuffers) {
  int live = 0;
  RingQueue<Item> incoming;
  RingQueue<Item> work;
  for (int round = 0; round < 3; ++round) {
    for (int i = 0; i < 20; ++i) incoming.emplace_back(round * 100 + i, &live);
    work.swap(incoming);
    EXPECT_TRUE(incoming.empty());
    int expected = round * 100;
    while (!work.empty()) {
      EXPECT_EQ(expected++, work.front().value);
      work.pop_front();
    }
  }
  EXPECT_EQ(32u, incoming.capacity());
  EXPECT_EQ(32u, work.capacity());
  EXPECT_EQ(0, live);
  work.ReleaseMemory();
  EXPECT_EQ(0u, work.capacity());
  work.emplace_back(1, &live);
  EXPECT_EQ(1, work.front().value);
  work.clear();
  EXPECT_EQ(0, live);
}

TEST(RingQueueTest, RemoveIfKeepsTheOrderOfTheRest) {
  struct Case {
    std::vector<int> values;
    std::vector<int> kept_odd;
  };
  const Case cases[] = {
      {{}, {}},
      {{2, 4}, {}},
      {{1, 3}, {1, 3}},
      {{2, 1, 4, 3, 6, 5, 8}, {1, 3, 5}},
  };
  for (const Case& c : cases) {
    int live = 0;
    RingQueue<Item> queue;
    // Start off the buffer's first slot so the contents wrap.
    for (int i = 0; i < 5; ++i) queue.emplace_back(0, &live);
    for (int i = 0; i < 5; ++i) queue.pop_front();
    for (int value : c.values) queue.emplace_back(value, &live);
    queue.RemoveIf([](const Item& item) { return item.value % 2 == 0; });
    EXPECT_EQ(c.kept_odd, Values(queue));
    EXPECT_EQ(static_cast<int>(c.kept_odd.size()), live);
    queue.clear();
    EXPECT_EQ(0, live);
  }
}

}  // namespace
}  // namespace base::sequence_manager::internal
