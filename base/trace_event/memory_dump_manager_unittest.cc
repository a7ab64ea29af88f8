/*
 * Checks the registry's deduplication, its ordering and its per-registration flags on a private
 * manager, and that the process-wide instance is a single object.
 */
#include <gtest/gtest.h>

#include "base/task/single_thread_task_runner.h"
#include "base/threading/thread.h"
#include "base/trace_event/memory_dump_manager.h"
#include "base/trace_event/memory_dump_provider.h"

namespace base::trace_event {
namespace {

// Succeeds without writing anything. Only its address matters here.
class NullProvider : public MemoryDumpProvider {
 public:
  bool OnMemoryDump(const MemoryDumpArgs&, ProcessMemoryDump*) override {
    return true;
  }
};

TEST(MemoryDumpManagerTest, RegistrationsAreUniqueAndOrderedByRunner) {
  Thread first("first");
  Thread second("second");
  ASSERT_TRUE(first.Start());
  ASSERT_TRUE(second.Start());
  NullProvider provider;
  NullProvider other;
  auto manager = MemoryDumpManager::CreateForTesting();
  // Five registrations, three distinct: the second registration at first's runner and the second
  // with no runner repeat an earlier runner and provider, so they are dropped.
  manager->RegisterDumpProvider(&provider, "Malloc", nullptr);
  manager->RegisterDumpProvider(&provider, "Malloc", first.task_runner());
  manager->RegisterDumpProvider(&provider, "Malloc", first.task_runner());
  manager->RegisterDumpProvider(&other, "MyCache", second.task_runner());
  manager->RegisterDumpProvider(&provider, "Malloc", nullptr);

  const auto infos = manager->GetDumpProviders();
  ASSERT_EQ(infos.size(), 3u);
  // Runners of greater address first; none last.
  EXPECT_NE(infos[0]->task_runner.get(), nullptr);
  EXPECT_NE(infos[1]->task_runner.get(), nullptr);
  EXPECT_GT(infos[0]->task_runner.get(), infos[1]->task_runner.get());
  EXPECT_EQ(infos[2]->task_runner.get(), nullptr);
  for (const auto& info : infos) {
    EXPECT_TRUE(info->options.dumps_on_single_thread_task_runner);
    // "Malloc" is on the provider allow-list and "MyCache" is not.
    EXPECT_EQ(info->allowed_in_background_mode, info->name == "Malloc")
        << info->name;
  }
  first.Stop();
  second.Stop();
}

TEST(MemoryDumpManagerTest, ProcessWideInstanceIsOne) {
  EXPECT_EQ(MemoryDumpManager::GetInstance(), MemoryDumpManager::GetInstance());
}

}  // namespace
}  // namespace base::trace_event
