#include "base/threading/thread_local_storage.h"

#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "win32/errors.h"
#include "win32/kernel32/last_error.h"

namespace base {

// Reaches a slot's index, to stand for a slot that was never registered.
struct TlsSlotTestAccess {
  static void SetIndex(TlsSlot& slot, int index) { slot.index_ = index; }
};

namespace {

// Each test registers its own slots: registrations last for the process,
// so the slots are function-level statics shared by every run of a test.
std::vector<std::string>* g_destroyed = nullptr;

void RecordA(void* value) {
  g_destroyed->push_back("A:" + *static_cast<std::string*>(value));
}
void RecordB(void* value) {
  g_destroyed->push_back("B:" + *static_cast<std::string*>(value));
}

template <typename Body>
void RunOnNewThread(Body body) {
  std::thread thread(body);
  thread.join();
}

TEST(ThreadLocalStorageTest, ValuesArePerThread) {
  static TlsSlot slot;
  int main_value = 1;
  int other_value = 2;
  slot.Set(&main_value);
  RunOnNewThread([&] {
    EXPECT_EQ(slot.Get(), nullptr);
    slot.Set(&other_value);
    EXPECT_EQ(slot.Get(), &other_value);
  });
  EXPECT_EQ(slot.Get(), &main_value);
  slot.Set(nullptr);
  EXPECT_EQ(slot.Get(), nullptr);
}

TEST(ThreadLocalStorageTest, ThreadWithoutStorageReadsNullAndStoresNullQuietly) {
  static TlsSlot slot(&RecordA);
  std::vector<std::string> destroyed;
  g_destroyed = &destroyed;
  RunOnNewThread([&] {
    EXPECT_EQ(slot.Get(), nullptr);
    slot.Set(nullptr);
    EXPECT_EQ(slot.Get(), nullptr);
    EXPECT_FALSE(ThreadLocalStorage::IsBeingDestroyed());
  });
  EXPECT_TRUE(destroyed.empty());
  g_destroyed = nullptr;
}

TEST(ThreadLocalStorageTest, ExitDestroysNewestSlotFirstOnlyOnItsThread) {
  static TlsSlot older(&RecordA);
  static TlsSlot newer(&RecordB);
  std::vector<std::string> destroyed;
  g_destroyed = &destroyed;
  std::string main_value = "main";
  older.Set(&main_value);

  std::string a = "a";
  std::string b = "b";
  RunOnNewThread([&] {
    older.Set(&a);
    newer.Set(&b);
  });
  EXPECT_EQ(destroyed, (std::vector<std::string>{"B:b", "A:a"}));

  // A value set back to null has nothing to destroy.
  destroyed.clear();
  RunOnNewThread([&] {
    older.Set(&a);
    newer.Set(&b);
    newer.Set(nullptr);
  });
  EXPECT_EQ(destroyed, (std::vector<std::string>{"A:a"}));
  EXPECT_EQ(older.Get(), &main_value);
  older.Set(nullptr);
  g_destroyed = nullptr;
}

// A destructor that stores into a slot destroyed earlier in the same pass
// gets that value destroyed in the next pass.
TlsSlot* g_chained_target = nullptr;
std::string g_chained_value = "stored-by-destructor";

void StoreIntoTarget(void* value) {
  g_destroyed->push_back("source:" + *static_cast<std::string*>(value));
  g_chained_target->Set(&g_chained_value);
}

TEST(ThreadLocalStorageTest, ValueStoredByDestructorIsDestroyedNextPass) {
  static TlsSlot source(&StoreIntoTarget);
  static TlsSlot target(&RecordA);  // newer: its pass comes first
  g_chained_target = &target;
  std::vector<std::string> destroyed;
  g_destroyed = &destroyed;
  std::string value = "v";
  RunOnNewThread([&] { source.Set(&value); });
  EXPECT_EQ(destroyed, (std::vector<std::string>{
                           "source:v", "A:stored-by-destructor"}));
  g_destroyed = nullptr;
}

TlsSlot* g_observed_slot = nullptr;
bool g_destroying_seen = false;
void* g_value_seen = reinterpret_cast<void*>(1);

void ObserveDuringExit(void*) {
  g_destroying_seen = ThreadLocalStorage::IsBeingDestroyed();
  // Cleared before its destructor runs.
  g_value_seen = g_observed_slot->Get();
}

TEST(ThreadLocalStorageTest, StateDuringAndAfterTeardown) {
  static TlsSlot slot(&ObserveDuringExit);
  g_observed_slot = &slot;
  int value = 0;
  RunOnNewThread([&] {
    slot.Set(&value);
    EXPECT_FALSE(ThreadLocalStorage::IsBeingDestroyed());
    ThreadLocalStorage::OnThreadExit();
    EXPECT_TRUE(g_destroying_seen);
    EXPECT_EQ(g_value_seen, nullptr);
    EXPECT_TRUE(ThreadLocalStorage::IsBeingDestroyed());
    EXPECT_EQ(slot.Get(), nullptr);
    slot.Set(nullptr);  // harmless
    // A second teardown (the real one at thread exit) finds nothing to do.
    ThreadLocalStorage::OnThreadExit();
  });
}

TEST(ThreadLocalStorageDeathTest, StoringAfterTeardownStopsTheProcess) {
  static TlsSlot slot;
  int value = 0;
  EXPECT_DEATH(RunOnNewThread([&] {
                 slot.Set(&value);
                 ThreadLocalStorage::OnThreadExit();
                 slot.Set(&value);
               }),
               "");
}

TlsSlot* g_restoring_slot = nullptr;
void StoreAgain(void* value) { g_restoring_slot->Set(value); }

TEST(ThreadLocalStorageDeathTest, EndlessDestructorPassesStopTheProcess) {
  static TlsSlot slot(&StoreAgain);
  g_restoring_slot = &slot;
  int value = 0;
  EXPECT_DEATH(RunOnNewThread([&] { slot.Set(&value); }),
               "keep storing values");
}

TEST(ThreadLocalStorageDeathTest, The257thSlotStopsTheProcess) {
  EXPECT_DEATH(
      {
        for (size_t i = 0; i < ThreadLocalStorage::kThreadLocalStorageSize;
             ++i) {
          new TlsSlot();
        }
        fputs("all slots registered\n", stderr);
        new TlsSlot();
      },
      // The plain check traps without a message.
      "all slots registered");
}

TEST(ThreadLocalStorageDeathTest, SlotOutsideTheTableStopsTheProcess) {
  static TlsSlot slot;
  int value = 0;
  slot.Set(&value);  // the thread has a vector, so Get looks at the index
  for (int index : {-1, 256, 1000}) {
    SCOPED_TRACE(index);
    EXPECT_DEATH(
        {
          TlsSlotTestAccess::SetIndex(slot, index);
          slot.Get();
        },
        "");
    EXPECT_DEATH(
        {
          TlsSlotTestAccess::SetIndex(slot, index);
          slot.Set(&value);
        },
        "");
  }
  EXPECT_EQ(slot.Get(), &value);
  slot.Set(nullptr);
}

TEST(ThreadLocalStorageTest, ReadingKeepsTheLastError) {
  static TlsSlot slot;
  int value = 0;
  slot.Set(&value);
  win32::SetLastError(win32::ERROR_ACCESS_DENIED);
  EXPECT_EQ(slot.Get(), &value);
  EXPECT_FALSE(ThreadLocalStorage::IsBeingDestroyed());
  EXPECT_EQ(win32::GetLastError(), win32::ERROR_ACCESS_DENIED);
  slot.Set(nullptr);
}

}  // namespace
}  // namespace base
