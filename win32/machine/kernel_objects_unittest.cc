#include "win32/machine/kernel_objects.h"

#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "win32/errors.h"
#include "win32/kernel32/last_error.h"
#include "win32/kernel32/synch.h"
#include "win32/test/scoped_machine.h"
#include "win32/machine/text.h"

namespace win32::kobj {
namespace {

class ArenaTest : public test::MachineTest {};

// Runs |body| in a forked child that ends with _exit(0), and reaps it.
template <typename Body>
void RunInChild(Body body) {
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    body();
    _exit(0);
  }
  // Until reaped the child is a zombie, which already counts as ended.
  for (int i = 0; i < 200 && ProcessStartTime(pid) != 0; ++i) usleep(10000);
  EXPECT_EQ(ProcessStartTime(pid), 0u);
  int status = 0;
  waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST_F(ArenaTest, MutexOfAProcessThatDiedHoldingItIsRecovered) {
  std::shared_ptr<Arena> arena = Arena::Current();
  ASSERT_NE(arena, nullptr);
  RunInChild([&] { new Arena::Lock(*arena); });  // never released
  Arena::Lock lock(*arena);
  EXPECT_TRUE(lock.recovered());
}

TEST_F(ArenaTest, EntriesOfDeadProcessesAreReclaimedWhenFull) {
  RunInChild([] {
    for (uint32_t i = 0; i < kEntryCount; ++i) {
      const std::u16string name = u"kobj-fill-" + Utf8ToUtf16(std::to_string(i));
      if (!CreateEventW(nullptr, TRUE, FALSE, name.c_str())) _exit(1);
    }
    // The arena is full now.
    if (CreateEventW(nullptr, TRUE, FALSE, u"kobj-one-more")) _exit(2);
  });
  HANDLE event = CreateEventW(nullptr, TRUE, FALSE, u"kobj-one-more");
  ASSERT_NE(event, nullptr);
  EXPECT_EQ(GetLastError(), ERROR_SUCCESS);
  HANDLE old = CreateEventW(nullptr, TRUE, FALSE, u"kobj-fill-7");
  EXPECT_EQ(GetLastError(), ERROR_SUCCESS);  // gone with its process
  CloseHandle(event);
  CloseHandle(old);
}

TEST_F(ArenaTest, SwitchingMachinesKeepsOpenObjectsWorking) {
  std::shared_ptr<Arena> first = Arena::Current();
  HANDLE event = CreateEventW(nullptr, FALSE, FALSE, u"kobj-switch");
  {
    test::ScopedMachine other;
    std::shared_ptr<Arena> second = Arena::Current();
    EXPECT_NE(first.get(), second.get());
    // The name is unknown on the other machine...
    HANDLE there = CreateEventW(nullptr, FALSE, FALSE, u"kobj-switch");
    EXPECT_EQ(GetLastError(), ERROR_SUCCESS);
    // ...and the old event still works.
    SetEvent(event);
    EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_OBJECT_0);
    HANDLE both[2] = {event, there};
    EXPECT_EQ(WaitForMultipleObjects(2, both, FALSE, 0), WAIT_FAILED);
    CloseHandle(there);
  }
  CloseHandle(event);
}

TEST(ProcessStartTimeTest, LiveAndMissingProcesses) {
  EXPECT_NE(CurrentProcessStartTime(), 0u);
  EXPECT_EQ(CurrentProcessStartTime(), ProcessStartTime(getpid()));
  EXPECT_TRUE(IsProcessAlive(getpid(), CurrentProcessStartTime()));
  // Same pid, another start: a reused pid is another process.
  EXPECT_FALSE(IsProcessAlive(getpid(), CurrentProcessStartTime() + 1));
  EXPECT_FALSE(IsProcessAlive(0, 0));
}

TEST(ObjectNameTest, LocalPrefixIsDropped) {
  std::u16string key;
  ASSERT_TRUE(NormalizeObjectName(u"Local\\a", &key));
  EXPECT_EQ(key, u"a");
  ASSERT_TRUE(NormalizeObjectName(u"Global\\a", &key));
  EXPECT_EQ(key, u"Global\\a");
  EXPECT_TRUE(NormalizeObjectName(std::u16string(kMaxNameLength, u'x'), &key));
  EXPECT_FALSE(
      NormalizeObjectName(std::u16string(kMaxNameLength + 1, u'x'), &key));
}

}  // namespace
}  // namespace win32::kobj
