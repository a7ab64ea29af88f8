#include <latch>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "corvane/thread_stack_registry.h"
#include "win32/kernel32/handles.h"

namespace corvane {
namespace {

std::vector<ThreadStackRegistry::Entry> Entries(ThreadStackRegistry& r) {
  // Room for any number of threads this test makes meanwhile.
  std::vector<ThreadStackRegistry::Entry> entries(4096);
  entries.resize(r.CopyEntries(entries.data(), entries.size()));
  return entries;
}

TEST(ThreadStackRegistryTest, AddKeepsTheFirstEntryAndRemoveIgnoresStrangers) {
  ThreadStackRegistry registry;
  registry.Add(7, 0x7000);
  registry.Add(3, 0x3000);
  registry.Add(7, 0x9999);
  registry.Remove(5);
  const auto entries = Entries(registry);
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].thread_id, 3u);
  EXPECT_EQ(entries[1].thread_id, 7u);
  EXPECT_EQ(entries[1].stack_top, 0x7000u);
  registry.Remove(3);
  registry.Remove(7);
  EXPECT_TRUE(Entries(registry).empty());
}

TEST(ThreadStackRegistryTest, ThreadsRegisterTheirOwnStacks) {
  ThreadStackRegistry& registry = ThreadStackRegistry::Get();
  std::vector<std::thread> threads;
  std::vector<uint32_t> ids(16);
  std::vector<uintptr_t> locals(16);
  std::vector<char> found(16);  // Not vector<bool>: threads write their own.
  // All alive at once, so that no two share an id.
  std::latch all_registered(16);
  for (int t = 0; t < 16; ++t) {
    threads.emplace_back([&, t] {
      ids[t] = win32::GetCurrentThreadId();
      // The frame itself, not a local: a sanitizer may move locals off the
      // stack.
      locals[t] = reinterpret_cast<uintptr_t>(__builtin_frame_address(0));
      ThreadStackRegistry::AddCurrentThread();
      for (const auto& entry : Entries(registry)) {
        // The registered top lies on this thread's stack, below its body.
        if (entry.thread_id == ids[t]) {
          found[t] = entry.stack_top < locals[t] &&
                     entry.stack_top > locals[t] - 64 * 1024;
        }
      }
      all_registered.arrive_and_wait();
      if (t % 2) ThreadStackRegistry::RemoveCurrentThread();
    });
  }
  for (std::thread& thread : threads) thread.join();
  const auto entries = Entries(registry);
  for (size_t i = 1; i < entries.size(); ++i) {
    EXPECT_LT(entries[i - 1].thread_id, entries[i].thread_id);
  }
  for (int t = 0; t < 16; ++t) {
    EXPECT_TRUE(found[t]) << t;
    bool listed = false;
    for (const auto& entry : entries) listed |= entry.thread_id == ids[t];
    EXPECT_EQ(listed, t % 2 == 0) << t;
    registry.Remove(ids[t]);
  }
}

}  // namespace
}  // namespace corvane
