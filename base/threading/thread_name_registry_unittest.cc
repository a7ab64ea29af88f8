#include "base/threading/thread_name_registry.h"

#include <gtest/gtest.h>

namespace base {
namespace {

// Ids and handles that no real thread has.
constexpr PlatformThreadId kId = 0xFFFF0001;
win32::HANDLE FakeHandle(uintptr_t n) {
  return reinterpret_cast<win32::HANDLE>(0xFFFF0000 + n * 4);
}

TEST(ThreadNameRegistryTest, ARecycledIdKeepsTheNewerThread) {
  ThreadNameRegistry* registry = ThreadNameRegistry::GetInstance();
  EXPECT_EQ(registry, ThreadNameRegistry::GetInstance());
  registry->RegisterThread(FakeHandle(1), kId);
  // The id is reused by a new thread before the first one is removed.
  registry->RegisterThread(FakeHandle(2), kId);
  // Removing the first leaves the id to the second, whose removal would
  // trap otherwise.
  registry->RemoveName(FakeHandle(1), kId);
  registry->RemoveName(FakeHandle(2), kId);
  EXPECT_STREQ(registry->GetName(kId), "");
}

TEST(ThreadNameRegistryTest, InternedNamesStayValid) {
  ThreadNameRegistry* registry = ThreadNameRegistry::GetInstance();
  registry->SetName("first");
  const char* first = ThreadNameRegistry::GetNameForCurrentThread();
  registry->SetName("second");
  registry->SetName("first");
  EXPECT_EQ(ThreadNameRegistry::GetNameForCurrentThread(), first);
  EXPECT_STREQ(first, "first");
}

TEST(ThreadNameRegistryDeathTest, RemovingAnUnknownThreadTraps) {
  ThreadNameRegistry* registry = ThreadNameRegistry::GetInstance();
  EXPECT_DEATH(registry->RemoveName(FakeHandle(3), kId + 1), "");
  // A handle entry without an id entry.
  EXPECT_DEATH(
      {
        registry->RegisterThread(FakeHandle(4), kId + 2);
        registry->RemoveName(FakeHandle(4), kId + 3);
      },
      "");
}

}  // namespace
}  // namespace base
