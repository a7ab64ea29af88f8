#include <unistd.h>

#include <string>

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include "win32/errors.h"
#include "win32/kernel32/last_error.h"
#include "win32/kernel32/synch.h"
#include "win32/machine/kernel_objects.h"
#include "win32/machine/text.h"
#include "win32/test/scoped_machine.h"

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
  // Until reaped the child is a zombie, which already counts as ended. The
  // bound is generous: a sanitizer build on a loaded machine takes seconds.
  for (int i = 0; i < 6000 && ProcessStartTime(pid) != 0; ++i) usleep(10000);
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
      const std::u16string name =
          u"kobj-fill-" + Utf8ToUtf16(std::to_string(i));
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

// A reference left by a dead process whose pid a live process now has must
// not make the live process's reference look dead, whichever comes first.
TEST_F(ArenaTest, StaleReferenceOfAReusedPidLeavesTheLiveOneAlone) {
  std::shared_ptr<Arena> arena = Arena::Current();
  ASSERT_NE(arena, nullptr);
  // Another live process (not this one, whose own references are never
  // checked): the parent.
  const int32_t live_pid = getppid();
  const uint64_t live_start = ProcessStartTime(live_pid);
  ASSERT_NE(live_start, 0u);
  for (const bool stale_first : {true, false}) {
    SCOPED_TRACE(stale_first ? "stale reference first"
                             : "live reference first");
    Arena::Lock lock(*arena);
    const uint32_t index =
        arena->Allocate(lock, EntryType::kEvent, kFreeWithLastRef);
    ASSERT_NE(index, kNoEntry);
    const uint32_t serial = arena->entry(index)->serial;
    for (const bool stale : {stale_first, !stale_first}) {
      ASSERT_TRUE(arena->AddRefFor(lock, index, live_pid,
                                   stale ? live_start + 1 : live_start));
    }
    EXPECT_EQ(arena->LiveRefCount(lock, index), 1u);
    EXPECT_EQ(arena->entry(index)->type, EntryType::kEvent);
    EXPECT_EQ(arena->entry(index)->serial, serial);
    // The same when the whole arena is swept.
    arena->SweepDeadProcesses(lock);
    EXPECT_EQ(arena->LiveRefCount(lock, index), 1u);
    EXPECT_EQ(arena->entry(index)->type, EntryType::kEvent);
  }
}

// Releasing the last reference of an entry whose other holders died frees
// it exactly once: the entries stay distinct afterwards.
TEST_F(ArenaTest, LastReleaseAfterTheOtherHoldersDiedFreesOnce) {
  std::shared_ptr<Arena> arena = Arena::Current();
  ASSERT_NE(arena, nullptr);
  Arena::Lock lock(*arena);
  const uint32_t index =
      arena->Allocate(lock, EntryType::kEvent, kFreeWithLastRef);
  ASSERT_NE(index, kNoEntry);
  // A holder that has ended (this pid with another start time), and this
  // process.
  ASSERT_TRUE(
      arena->AddRefFor(lock, index, getpid(), CurrentProcessStartTime() + 1));
  ASSERT_TRUE(arena->AddRef(lock, index));
  arena->Release(lock, index);
  EXPECT_EQ(arena->entry(index)->type, EntryType::kFree);
  const uint32_t first = arena->Allocate(lock, EntryType::kEvent, 0);
  const uint32_t second = arena->Allocate(lock, EntryType::kEvent, 0);
  const uint32_t third = arena->Allocate(lock, EntryType::kEvent, 0);
  ASSERT_NE(first, kNoEntry);
  ASSERT_NE(second, kNoEntry);
  ASSERT_NE(third, kNoEntry);
  EXPECT_NE(first, second);
  EXPECT_NE(second, third);
  EXPECT_NE(first, third);
}

// With every reference slot taken by holders that have ended, a new
// reference reclaims theirs, and the entry it is for survives the sweep
// although nobody references it yet.
TEST_F(ArenaTest, FullReferenceTableReclaimsDeadHoldersButNotTheNewEntry) {
  std::shared_ptr<Arena> arena = Arena::Current();
  ASSERT_NE(arena, nullptr);
  Arena::Lock lock(*arena);
  const uint32_t filler =
      arena->Allocate(lock, EntryType::kEvent, kFreeWithLastRef);
  ASSERT_NE(filler, kNoEntry);
  // This pid with other start times: processes that have ended.
  const uint64_t start = CurrentProcessStartTime();
  uint32_t added = 0;
  while (arena->AddRefFor(lock, filler, getpid(), start + 1 + added)) {
    // A full table sweeps before it refuses: stop before the dead ones are
    // dropped again.
    if (++added == kRefCount) break;
  }
  ASSERT_GT(added, kRefCount / 2);
  const uint32_t index =
      arena->Allocate(lock, EntryType::kEvent, kFreeWithLastRef);
  ASSERT_NE(index, kNoEntry);
  const uint32_t serial = arena->entry(index)->serial;
  ASSERT_TRUE(arena->AddRef(lock, index));
  EXPECT_EQ(arena->entry(index)->type, EntryType::kEvent);
  EXPECT_EQ(arena->entry(index)->serial, serial);
  EXPECT_EQ(arena->LiveRefCount(lock, index), 1u);
  arena->Release(lock, index);
  EXPECT_EQ(arena->entry(index)->type, EntryType::kFree);
}

// A new arena is laid out without writing its entries and references: the
// file stays sparse apart from the few pages in use.
TEST_F(ArenaTest, NewArenaTouchesFewPages) {
  std::shared_ptr<Arena> arena = Arena::Current();
  ASSERT_NE(arena, nullptr);
  HANDLE event = CreateEventW(nullptr, TRUE, FALSE, u"kobj-sparse");
  ASSERT_NE(event, nullptr);
  struct stat st;
  ASSERT_EQ(stat((machine_root() + "/kernel_objects.arena").c_str(), &st), 0);
  EXPECT_GT(st.st_size, 2 * 1024 * 1024);
  EXPECT_LT(st.st_blocks * 512, 256 * 1024);
  CloseHandle(event);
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
