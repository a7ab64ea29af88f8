/*
 * Tests the TLS slots and thread-exit callbacks. Values are per-thread, freeing an index clears it
 * on all threads, and allocation runs out with ERROR_NO_MORE_ITEMS. A registered callback runs
 * once for each exiting thread that touched the slots, and it runs before that thread's
 * CreateThread handle is signalled. The callback reaches the test's CallbackLog through a global
 * pointer; the test clears that pointer at the end, so later thread exits and the process-exit
 * pass record nothing.
 */
#include "win32/kernel32/tls.h"

#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "win32/errors.h"
#include "win32/machine/handle_table.h"
#include "win32/kernel32/last_error.h"
#include "win32/kernel32/synch.h"
#include "win32/kernel32/threads.h"

namespace win32 {
namespace {

TEST(TlsTest, ValuesArePerThreadAndClearedByFree) {
  const DWORD index = TlsAlloc();
  ASSERT_NE(index, TLS_OUT_OF_INDEXES);
  // An unrelated error is set first, so ERROR_SUCCESS afterwards shows that TlsGetValue set it.
  SetLastError(ERROR_INVALID_DATA);
  EXPECT_EQ(TlsGetValue(index), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_SUCCESS);  // a stored null, not a failure
  int mine = 0;
  ASSERT_TRUE(TlsSetValue(index, &mine));
  HANDLE stored = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  HANDLE freed = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  int theirs = 0;
  void* seen_after_free = &theirs;
  std::thread other([&] {
    EXPECT_EQ(TlsGetValue(index), nullptr);
    TlsSetValue(index, &theirs);
    SetEvent(stored);
    WaitForSingleObject(freed, INFINITE);
    // Read after the main thread freed the index: it must be null although |theirs| was stored.
    seen_after_free = TlsGetValue(index);
  });
  WaitForSingleObject(stored, INFINITE);
  EXPECT_EQ(TlsGetValue(index), &mine);
  ASSERT_TRUE(TlsFree(index));
  SetEvent(freed);
  other.join();
  EXPECT_EQ(seen_after_free, nullptr);
  // A reallocated index starts out null.
  const DWORD again = TlsAlloc();
  EXPECT_EQ(TlsGetValue(again), nullptr);
  TlsFree(again);
  // Freeing an index that is not in use fails.
  EXPECT_FALSE(TlsFree(again));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  EXPECT_FALSE(TlsSetValue(kTlsIndexCount, nullptr));
  // An index out of range reads null too, but with ERROR_INVALID_PARAMETER instead of
  // ERROR_SUCCESS.
  EXPECT_EQ(TlsGetValue(kTlsIndexCount), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  CloseHandle(stored);
  CloseHandle(freed);
}

TEST(TlsTest, IndexesRunOut) {
  std::vector<DWORD> taken;
  for (;;) {
    const DWORD index = TlsAlloc();
    if (index == TLS_OUT_OF_INDEXES) break;
    taken.push_back(index);
  }
  EXPECT_EQ(GetLastError(), ERROR_NO_MORE_ITEMS);
  EXPECT_LE(taken.size(), kTlsIndexCount);
  EXPECT_GE(taken.size(), kTlsIndexCount - 8);  // a few may be in use
  // Freed again so that later tests can allocate.
  for (DWORD index : taken) TlsFree(index);
}

// The callback records what it sees and stores a value once, as a thread-exit
// pass that creates new state would.
struct CallbackLog {
  std::mutex lock;
  std::vector<std::pair<DWORD, DWORD>> calls;  // (thread id, reason)
  DWORD index = TLS_OUT_OF_INDEXES;
  bool value_seen_during_exit = false;
  // Starts true, so the test fails if the callback never checks the handle.
  bool thread_handle_signalled_during_exit = true;
  HANDLE thread_handle = nullptr;
};
CallbackLog* g_log = nullptr;

void Callback(void*, DWORD reason, void*) {
  // A callback cannot be unregistered, so a null pointer makes later calls do nothing.
  if (!g_log) return;
  std::lock_guard<std::mutex> guard(g_log->lock);
  g_log->calls.emplace_back(GetCurrentThreadId(), reason);
  if (TlsGetValue(g_log->index) != nullptr) g_log->value_seen_during_exit = true;
  // Only the first call, from the CreateThread thread, looks at the handle; the handle must not
  // yet be signalled.
  if (g_log->thread_handle && g_log->calls.size() == 1) {
    g_log->thread_handle_signalled_during_exit =
        WaitForSingleObject(g_log->thread_handle, 0) == WAIT_OBJECT_0;
  }
}

DWORD StoreAndReturn(LPVOID) {
  TlsSetValue(g_log->index, g_log);
  return 0;
}

TEST(TlsTest, CallbacksRunAtThreadExitBeforeTheHandleIsSignalled) {
  CallbackLog log;
  log.index = TlsAlloc();
  g_log = &log;
  RegisterTlsCallback(&Callback);
  RegisterTlsCallback(&Callback);  // registered once only

  DWORD id = 0;
  {
    // Held while the thread is created, so its callback, which takes this lock, cannot read
    // |thread_handle| before it is set.
    std::lock_guard<std::mutex> guard(log.lock);
    log.thread_handle =
        CreateThread(nullptr, 0, &StoreAndReturn, nullptr, 0, &id);
  }
  // The handle is signalled only after the callbacks, so the first call is recorded once this wait
  // returns.
  ASSERT_EQ(WaitForSingleObject(log.thread_handle, 10000), WAIT_OBJECT_0);
  // A thread that used the platform's per-thread state (not through
  // CreateThread) is called back too.
  DWORD other_id = 0;
  std::thread other([&] {
    other_id = GetCurrentThreadId();
    TlsSetValue(log.index, &log);
  });
  other.join();

  g_log = nullptr;
  std::lock_guard<std::mutex> guard(log.lock);
  // Exactly two: the duplicate registration adds no second call per thread.
  ASSERT_EQ(log.calls.size(), 2u);
  EXPECT_EQ(log.calls[0], std::make_pair(id, DLL_THREAD_DETACH));
  EXPECT_EQ(log.calls[1], std::make_pair(other_id, DLL_THREAD_DETACH));
  EXPECT_TRUE(log.value_seen_during_exit);
  EXPECT_FALSE(log.thread_handle_signalled_during_exit);
  CloseHandle(log.thread_handle);
  TlsFree(log.index);
}

}  // namespace
}  // namespace win32
