/*
 * Tests ScopedHandle's validity rule on the low 32 bits, the way Set, move, Take and Close pass
 * ownership on and keep the last error, and the process stopping on a double close. Also tests the
 * exported process-wide verifier, its single instance under concurrent first calls, and owner
 * tracking on verifiers the tests create themselves.
 */
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "base/win/scoped_handle.h"
#include "base/win/scoped_handle_verifier.h"
#include "win32/errors.h"
#include "win32/kernel32/handles.h"
#include "win32/kernel32/last_error.h"
#include "win32/kernel32/module.h"
#include "win32/kernel32/synch.h"

namespace base::win {
namespace {

win32::HANDLE FromBits(uint64_t bits) {
  return reinterpret_cast<win32::HANDLE>(static_cast<uintptr_t>(bits));
}

win32::HANDLE NewEvent() {
  win32::HANDLE event =
      win32::CreateEventW(nullptr, win32::TRUE, win32::FALSE, nullptr);
  EXPECT_NE(event, nullptr);
  return event;
}

// Whether |handle| still names an open object of this process.
bool IsOpen(win32::HANDLE handle) {
  win32::DWORD flags = 0;
  // GetHandleInformation fails for a value that no longer names an open handle, so a closed handle
  // reads as false.
  return win32::GetHandleInformation(handle, &flags);
}

TEST(ScopedHandleTest, ValidityLooksAtTheLow32BitsOnly) {
  // 0x0000000100000000 counts as valid: it is not null, and its low 32 bits of 0 are below
  // 0xFFFFFFF4. 0x12345678FFFFFFF4 is refused on its low bits alone.
  struct Case {
    uint64_t bits;
    bool valid;
  } cases[] = {
      {0, false},
      {4, true},
      {0xFFFFFFF3, true},
      {0xFFFFFFF4, false},
      {0xFFFFFFFFFFFFFFF3ull, true},
      {0x12345678FFFFFFF4ull, false},
      {0x0000000100000000ull, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ScopedHandle::IsHandleValid(FromBits(c.bits)), c.valid)
        << std::hex << c.bits;
  }
  // INVALID_HANDLE_VALUE and every other pseudo-handle from -1 to -12.
  for (int64_t value = -1; value >= -12; --value) {
    // -12 becomes 0xFFFFFFFFFFFFFFF4, whose low bits sit exactly at the threshold, so the
    // constructor keeps null. -1 through -11 lie above it.
    ScopedHandle handle(FromBits(static_cast<uint64_t>(value)));
    EXPECT_FALSE(handle.IsValid()) << value;
    EXPECT_EQ(handle.Get(), nullptr) << value;
  }
}

TEST(ScopedHandleTest, SetClosesTheOldHandleAndKeepsTheLastError) {
  win32::HANDLE first = NewEvent();
  win32::HANDLE second = NewEvent();
  ScopedHandle handle(first);
  ASSERT_EQ(handle.Get(), first);

  // The same value again: nothing is closed, the last error stays.
  win32::SetLastError(1234);
  // Set returns on an equal value before it saves the error or closes anything.
  handle.Set(first);
  EXPECT_TRUE(IsOpen(first));
  EXPECT_EQ(win32::GetLastError(), 1234u);

  // A failed call's result can be stored and its error still read.
  win32::SetLastError(win32::ERROR_FILE_NOT_FOUND);
  // The error set before Set survives because Set restores it after closing the first event.
  handle.Set(second);
  EXPECT_EQ(win32::GetLastError(),
            static_cast<win32::DWORD>(win32::ERROR_FILE_NOT_FOUND));
  EXPECT_FALSE(IsOpen(first));
  EXPECT_EQ(handle.Get(), second);

  // A pseudo-handle is not kept, but the held handle is still closed.
  handle.Set(win32::INVALID_HANDLE_VALUE);
  EXPECT_FALSE(IsOpen(second));
  EXPECT_FALSE(handle.IsValid());
  EXPECT_EQ(handle.Get(), nullptr);
}

TEST(ScopedHandleTest, MoveTakeAndClose) {
  win32::HANDLE event = NewEvent();
  ScopedHandle a(event);
  // Move construction takes from |a| through Take, leaving |a| empty.
  ScopedHandle b(std::move(a));
  EXPECT_EQ(a.Get(), nullptr);
  EXPECT_EQ(b.Get(), event);

  win32::HANDLE other = NewEvent();
  ScopedHandle c(other);
  // Move assignment goes through Set, so c's previous handle is closed before |event| is taken.
  c = std::move(b);  // closes |other|
  EXPECT_FALSE(IsOpen(other));
  EXPECT_EQ(c.Get(), event);
  EXPECT_EQ(b.Get(), nullptr);

  win32::SetLastError(77);
  // Take neither closes the handle nor touches the last error.
  win32::HANDLE taken = c.Take();
  EXPECT_EQ(taken, event);
  EXPECT_EQ(win32::GetLastError(), 77u);
  EXPECT_FALSE(c.IsValid());
  EXPECT_TRUE(IsOpen(event));

  { ScopedHandle scoped(taken); }
  EXPECT_FALSE(IsOpen(event));

  ScopedHandle empty;
  empty.Close();  // nothing to close
  EXPECT_FALSE(empty.IsValid());
}

TEST(ScopedHandleDeathTest, ClosingAHandleTwiceStopsTheProcess) {
  // The first block closes the event directly and then wraps it, so the destructor's second close
  // goes through the verifier. The second block does the same after DisableHandleVerifier, and
  // both are expected to end the process.
  EXPECT_DEATH(
      {
        win32::HANDLE event = NewEvent();
        win32::CloseHandle(event);
        ScopedHandle handle(event);
      },
      "");
  // Also with tracking switched off.
  EXPECT_DEATH(
      {
        DisableHandleVerifier();
        win32::HANDLE event = NewEvent();
        ScopedHandle handle(event);
        win32::CloseHandle(event);
        handle.Close();
      },
      "");
}

TEST(HandleVerifierTest, TheExecutableExportsItsVerifier) {
  ScopedHandleVerifier* verifier = GetHandleVerifier();
  ASSERT_NE(verifier, nullptr);
  EXPECT_EQ(GetHandleVerifier(), verifier);
  // The verifier is reached through the executable's own export named GetHandleVerifier, and it
  // reports that module as its own.
  EXPECT_EQ(win32::GetProcAddress(win32::GetModuleHandleW(nullptr),
                                  "GetHandleVerifier"),
            win32::ExportedFunction(&GetHandleVerifier));
  EXPECT_EQ(verifier->GetModule(), win32::GetModuleHandleW(nullptr));
}

TEST(HandleVerifierDeathTest, ConcurrentFirstCallsShareOneInstance) {
  // A child process of its own, so that the calls really are the first.
  EXPECT_EXIT(
      {
        std::vector<ScopedHandleVerifier*> seen(8);
        std::vector<std::thread> threads;
        for (size_t i = 0; i < seen.size(); ++i) {
          // Each thread writes only its own slot, and all threads are joined before the slots are
          // read.
          threads.emplace_back([&seen, i] { seen[i] = GetHandleVerifier(); });
        }
        for (std::thread& thread : threads) thread.join();
        bool same = seen[0] != nullptr;
        for (ScopedHandleVerifier* verifier : seen) {
          same = same && verifier == seen[0];
        }
        // The main executable's own verifier starts out tracking.
        std::_Exit(same && seen[0]->enabled() ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

// Verifiers of their own, so that the process-wide one stays untouched.
class TrackingTest : public ::testing::Test {
 protected:
  // Constructed with true, this verifier starts out enabled.
  ScopedHandleVerifier own_verifier_{true};
  ScopedHandleVerifier* verifier_ = &own_verifier_;
  win32::HANDLE handle_ = FromBits(0x1230);
  int owner_ = 0;
  int other_owner_ = 0;
};

TEST_F(TrackingTest, TrackedHandlesMustBeReleasedByTheirOwner) {
  // Start and stop by the same owner pair up, leaving the handle free to be tracked again.
  verifier_->StartTracking(handle_, &owner_, nullptr, nullptr);
  verifier_->StopTracking(handle_, &owner_, nullptr, nullptr);
  // Tracking again after release is fine.
  verifier_->StartTracking(handle_, &owner_, nullptr, nullptr);
  // Closing a handle that was never tracked passes.
  verifier_->OnHandleBeingClosed(FromBits(0x4560),
                                 HandleOperation::kCloseHandleHook);

  // The deaths are: another owner starting or stopping a handle that |owner_| holds, stopping a
  // handle never tracked, and closing a handle that is still tracked.
  EXPECT_DEATH(
      verifier_->StartTracking(handle_, &other_owner_, nullptr, nullptr), "");
  EXPECT_DEATH(
      verifier_->StopTracking(handle_, &other_owner_, nullptr, nullptr), "");
  EXPECT_DEATH(
      verifier_->StopTracking(FromBits(0x4560), &owner_, nullptr, nullptr), "");
  EXPECT_DEATH(verifier_->OnHandleBeingClosed(
                   handle_, HandleOperation::kCloseHandleHook),
               "");
}

TEST_F(TrackingTest, ADisabledVerifierChecksNothing) {
  verifier_->StartTracking(handle_, &owner_, nullptr, nullptr);
  // After Disable, the same calls that stop the process above all return.
  verifier_->Disable();
  EXPECT_FALSE(verifier_->enabled());
  verifier_->StartTracking(handle_, &owner_, nullptr, nullptr);
  verifier_->StopTracking(handle_, &other_owner_, nullptr, nullptr);
  verifier_->StopTracking(FromBits(0x4560), &owner_, nullptr, nullptr);
  verifier_->OnHandleBeingClosed(handle_, HandleOperation::kCloseHandleHook);
}

}  // namespace
}  // namespace base::win
