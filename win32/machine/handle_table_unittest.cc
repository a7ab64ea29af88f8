/*
 * Tests the handle table through its public calls: the shape and uniqueness of values, failures on
 * bad and closed handles, type-checked lookup, same-process duplication with its access, inherit
 * and close-source options, the current-thread pseudo-handle, and protection from close.
 * PlainObject sets a flag the caller owns when it is destroyed, so a test can see exactly when the
 * last reference goes. Handle counts are compared with a count taken at the start, because the
 * table is process-wide and shared with every other test.
 */
#include "win32/machine/handle_table.h"

#include <unistd.h>

#include <cstdint>
#include <memory>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "win32/errors.h"
#include "win32/kernel32/last_error.h"
#include "win32/kernel32/synch.h"
#include "win32/kernel32/threads.h"

namespace win32 {
namespace {

// A minimal object of type kOther whose destructor sets |*destroyed_|, so a test can tell when the
// last reference has been dropped.
class PlainObject : public KernelObject {
 public:
  explicit PlainObject(bool* destroyed) : destroyed_(destroyed) {}
  ~PlainObject() override { *destroyed_ = true; }
  ObjectType type() const override { return ObjectType::kOther; }

 private:
  bool* destroyed_;
};

TEST(HandleTableTest, ValuesAreDistinctNonZeroMultiplesOfFour) {
  const size_t before = OpenHandleCountForTesting();
  std::set<HANDLE> seen;
  bool destroyed = false;
  auto object = std::make_shared<PlainObject>(&destroyed);
  for (int i = 0; i < 100; ++i) {
    HANDLE handle = InsertHandle(object);
    const auto value = reinterpret_cast<uintptr_t>(handle);
    EXPECT_NE(value, 0u);
    EXPECT_EQ(value % 4, 0u);
    // Far from the pseudo-handle range that callers treat as invalid.
    EXPECT_LT(static_cast<uint32_t>(value), 0xFFFFFFF4u);
    EXPECT_TRUE(seen.insert(handle).second);
  }
  EXPECT_EQ(OpenHandleCountForTesting(), before + 100);
  // The test drops its own reference first, so the object can only die with the last CloseHandle.
  object.reset();
  for (HANDLE handle : seen) EXPECT_TRUE(CloseHandle(handle));
  EXPECT_TRUE(destroyed);  // the last handle held the last reference
  EXPECT_EQ(OpenHandleCountForTesting(), before);
}

TEST(HandleTableTest, BadHandlesFailWithInvalidHandle) {
  bool destroyed = false;
  HANDLE handle = InsertHandle(std::make_shared<PlainObject>(&destroyed));
  ASSERT_TRUE(CloseHandle(handle));
  // A closed handle, null, a value never handed out, and a value not a multiple of 4 must all
  // fail.
  const HANDLE bad[] = {handle, nullptr, reinterpret_cast<HANDLE>(0x7770),
                        reinterpret_cast<HANDLE>(0x5)};
  for (HANDLE value : bad) {
    SetLastError(0);
    EXPECT_FALSE(CloseHandle(value)) << value;
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE) << value;
    EXPECT_EQ(LookupHandle(value), nullptr);
  }
  // The pseudo-handles are never really closed.
  EXPECT_TRUE(CloseHandle(GetCurrentProcess()));
  EXPECT_TRUE(CloseHandle(GetCurrentThread()));
  // The pseudo-handle values are fixed at -1 for the process and -2 for the thread.
  EXPECT_EQ(reinterpret_cast<intptr_t>(GetCurrentProcess()), -1);
  EXPECT_EQ(reinterpret_cast<intptr_t>(GetCurrentThread()), -2);
}

TEST(HandleTableTest, LookupChecksTheObjectType) {
  HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  EXPECT_NE(LookupHandleOfType(event, ObjectType::kEvent), nullptr);
  SetLastError(0);
  EXPECT_EQ(LookupHandleOfType(event, ObjectType::kThread), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  // A thread function given an event fails the same way.
  DWORD code = 0;
  EXPECT_FALSE(GetExitCodeThread(event, &code));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  CloseHandle(event);
}

TEST(HandleTableTest, DuplicateHandle) {
  // The source handle carries only SYNCHRONIZE, so SAME_ACCESS and an explicit mask give different
  // results.
  HANDLE event =
      CreateEventExW(nullptr, nullptr, CREATE_EVENT_MANUAL_RESET, SYNCHRONIZE);
  HANDLE same = nullptr;
  HANDLE narrowed = nullptr;
  ASSERT_TRUE(DuplicateHandle(GetCurrentProcess(), event, GetCurrentProcess(),
                              &same, 0, FALSE, DUPLICATE_SAME_ACCESS));
  ASSERT_TRUE(DuplicateHandle(GetCurrentProcess(), event, GetCurrentProcess(),
                              &narrowed, EVENT_MODIFY_STATE, TRUE, 0));
  EXPECT_NE(same, event);
  EXPECT_EQ(HandleAccess(same), SYNCHRONIZE);
  EXPECT_EQ(HandleAccess(narrowed), EVENT_MODIFY_STATE);
  DWORD flags = 0;
  ASSERT_TRUE(GetHandleInformation(narrowed, &flags));
  // Passing TRUE for inherit sets exactly HANDLE_FLAG_INHERIT on the copy.
  EXPECT_EQ(flags, HANDLE_FLAG_INHERIT);
  // All three name one object.
  SetEvent(narrowed);
  EXPECT_EQ(WaitForSingleObject(same, 0), WAIT_OBJECT_0);

  // Closing the source along the way.
  HANDLE moved = nullptr;
  ASSERT_TRUE(DuplicateHandle(GetCurrentProcess(), event, GetCurrentProcess(),
                              &moved, 0, FALSE,
                              DUPLICATE_SAME_ACCESS | DUPLICATE_CLOSE_SOURCE));
  // DUPLICATE_CLOSE_SOURCE removed |event|, yet |moved| still reaches the same signaled object.
  EXPECT_FALSE(CloseHandle(event));
  EXPECT_EQ(WaitForSingleObject(moved, 0), WAIT_OBJECT_0);

  // Bad source, bad process.
  HANDLE out = nullptr;
  EXPECT_FALSE(DuplicateHandle(GetCurrentProcess(), event, GetCurrentProcess(),
                               &out, 0, FALSE, DUPLICATE_SAME_ACCESS));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  // An event given as the source process is not the current process, so the call takes the
  // cross-process path; the test expects ERROR_INVALID_HANDLE there.
  EXPECT_FALSE(DuplicateHandle(moved, same, GetCurrentProcess(), &out, 0,
                               FALSE, DUPLICATE_SAME_ACCESS));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  for (HANDLE handle : {same, narrowed, moved}) EXPECT_TRUE(CloseHandle(handle));
}

TEST(HandleTableTest, CurrentThreadPseudoHandleDuplicatesToARealHandle) {
  HANDLE real = nullptr;
  DWORD id = 0;
  std::thread thread([&] {
    // GetCurrentThread is duplicated inside the new thread, so the real handle names that thread
    // and not the test's thread.
    ASSERT_TRUE(DuplicateHandle(GetCurrentProcess(), GetCurrentThread(),
                                GetCurrentProcess(), &real, 0, FALSE,
                                DUPLICATE_SAME_ACCESS));
    id = GetCurrentThreadId();
    EXPECT_EQ(GetThreadId(GetCurrentThread()), id);
  });
  thread.join();
  // The real handle names that thread from anywhere, and it has ended.
  EXPECT_EQ(GetThreadId(real), id);
  EXPECT_NE(id, GetCurrentThreadId());
  // The thread has already been joined, so waiting on its handle returns at once as signaled.
  EXPECT_EQ(WaitForSingleObject(real, 5000), WAIT_OBJECT_0);
  EXPECT_EQ(GetCurrentProcessId(), static_cast<DWORD>(getpid()));
  CloseHandle(real);
}

TEST(HandleTableTest, ProtectedHandlesAreNotClosed) {
  HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  ASSERT_TRUE(SetHandleInformation(event, HANDLE_FLAG_PROTECT_FROM_CLOSE,
                                   HANDLE_FLAG_PROTECT_FROM_CLOSE));
  // A protected handle fails to close but stays valid, so the protection can be cleared and the
  // close retried.
  EXPECT_FALSE(CloseHandle(event));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  ASSERT_TRUE(SetHandleInformation(event, HANDLE_FLAG_PROTECT_FROM_CLOSE, 0));
  EXPECT_TRUE(CloseHandle(event));
  DWORD flags;
  // After the close, both flag calls fail, because the slot is gone.
  EXPECT_FALSE(GetHandleInformation(event, &flags));
  EXPECT_FALSE(SetHandleInformation(event, HANDLE_FLAG_INHERIT, 0));
}

}  // namespace
}  // namespace win32
