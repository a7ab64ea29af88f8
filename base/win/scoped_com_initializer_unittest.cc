/*
 * Runs each case on a new std::thread, because apartments belong to threads, and reads the result
 * through CoGetApartmentType. The cases cover both apartment kinds, nested initialisation with
 * S_FALSE, a thread already in the other mode, and the kBlockPremature spy keeping an apartment
 * alive. They also cover out-of-memory failures injected into CoInitializeEx, which the STA
 * constructor passes to OnResourceExhausted.
 */
#include "base/win/scoped_com_initializer.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <thread>

#include "base/win/resource_exhaustion.h"
#include "win32/ole32/com.h"
#include "win32/errors.h"
#include "win32/test/machine_access.h"

namespace base::win {
namespace {

using Uninitialization = ScopedComInitializer::Uninitialization;

enum class Apartment { kNone, kSta, kMta };

// The apartment this thread joined itself (an implicit MTA does not count).
Apartment CurrentApartment() {
  win32::APTTYPE type;
  win32::APTTYPEQUALIFIER qualifier;
  if (win32::FAILED(win32::CoGetApartmentType(&type, &qualifier)) ||
      qualifier == win32::APTTYPEQUALIFIER_IMPLICIT_MTA) {
    return Apartment::kNone;
  }
  // Any type other than APTTYPE_MTA, including the main STA, is reported as kSta.
  return type == win32::APTTYPE_MTA ? Apartment::kMta : Apartment::kSta;
}

// Apartments belong to threads: each case gets a fresh one.
template <typename Body>
void OnNewThread(Body body) {
  // Joining before returning lets each case finish, and its thread's apartment end, before the
  // next one starts.
  std::thread(body).join();
}

TEST(ScopedComInitializerTest, EachFormInitialisesAndBalances) {
  OnNewThread([] {
    {
      ScopedComInitializer sta;
      EXPECT_EQ(sta.hr(), win32::S_OK);
      EXPECT_TRUE(sta.Succeeded());
      EXPECT_EQ(CurrentApartment(), Apartment::kSta);
    }
    EXPECT_EQ(CurrentApartment(), Apartment::kNone);
    {
      ScopedComInitializer mta(ScopedComInitializer::kMta);
      EXPECT_EQ(mta.hr(), win32::S_OK);
      EXPECT_TRUE(mta.Succeeded());
      EXPECT_EQ(CurrentApartment(), Apartment::kMta);
    }
    EXPECT_EQ(CurrentApartment(), Apartment::kNone);
  });
}

TEST(ScopedComInitializerTest, NestedInitialisationIsCountedAndBalanced) {
  OnNewThread([] {
    ScopedComInitializer outer;
    {
      ScopedComInitializer inner;
      // S_FALSE counts as success, so inner's destructor uninitialises once, and outer's reference
      // keeps the STA alive.
      EXPECT_EQ(inner.hr(), win32::S_FALSE);
      EXPECT_TRUE(inner.Succeeded());
    }
    EXPECT_EQ(CurrentApartment(), Apartment::kSta);
  });
}

TEST(ScopedComInitializerTest, OtherModeIsNotSucceededAndNotUninitialised) {
  OnNewThread([] {
    ASSERT_EQ(win32::CoInitializeEx(nullptr, win32::COINIT_MULTITHREADED),
              win32::S_OK);
    {
      ScopedComInitializer sta;
      // RPC_E_CHANGED_MODE is a failure, so the destructor skips CoUninitialize and leaves the
      // thread's MTA alone.
      EXPECT_EQ(sta.hr(), win32::RPC_E_CHANGED_MODE);
      EXPECT_FALSE(sta.Succeeded());
    }
    // One CoUninitialize too many would have ended the thread's MTA.
    EXPECT_EQ(CurrentApartment(), Apartment::kMta);
    win32::CoUninitialize();
    EXPECT_EQ(CurrentApartment(), Apartment::kNone);
  });
}

TEST(ScopedComInitializerTest,
     BlockingPrematureUninitialisationKeepsTheApartment) {
  OnNewThread([] {
    {
      ScopedComInitializer sta(Uninitialization::kBlockPremature);
      ASSERT_TRUE(sta.Succeeded());
      // With one apartment reference left, the spy's PreUninitialize sees a count of 1 and calls
      // CoInitializeEx again, so the STA survives.
      win32::CoUninitialize();  // someone else's unbalanced call
      EXPECT_EQ(CurrentApartment(), Apartment::kSta);
      // Balanced pairs elsewhere are left alone.
      EXPECT_EQ(win32::CoInitializeEx(nullptr, win32::COINIT_APARTMENTTHREADED),
                win32::S_FALSE);
      // This call sees a count of 2 rather than 1, so the spy adds nothing and the pair stays
      // balanced.
      win32::CoUninitialize();
      EXPECT_EQ(CurrentApartment(), Apartment::kSta);
    }
    // The owner's own uninitialisation is not blocked.
    EXPECT_EQ(CurrentApartment(), Apartment::kNone);

    {
      ScopedComInitializer sta;
      // Under kAllow there is no spy, so the unbalanced call ends the apartment at once.
      win32::CoUninitialize();
      EXPECT_EQ(CurrentApartment(), Apartment::kNone);
      // Keep the destructor's call balanced for the next case.
      win32::CoInitializeEx(nullptr, win32::COINIT_APARTMENTTHREADED);
    }
  });
}

TEST(ScopedComInitializerTest, FailedInitialisationLeavesNoSpyBehind) {
  OnNewThread([] {
    ASSERT_EQ(win32::CoInitializeEx(nullptr, win32::COINIT_MULTITHREADED),
              win32::S_OK);
    { ScopedComInitializer sta(Uninitialization::kBlockPremature); }
    // The spy was registered even though initialisation failed. It was revoked by the destructor,
    // so this last reference ends the MTA instead of being re-initialised by the spy.
    win32::CoUninitialize();
    EXPECT_EQ(CurrentApartment(), Apartment::kNone);
    // A later apartment of the thread can be ended normally.
    ASSERT_EQ(win32::CoInitializeEx(nullptr, win32::COINIT_APARTMENTTHREADED),
              win32::S_OK);
    win32::CoUninitialize();
    EXPECT_EQ(CurrentApartment(), Apartment::kNone);
  });
}

int g_exhausted_calls = 0;
void CountExhaustion() { ++g_exhausted_calls; }

class ScopedComInitializerOutOfMemoryTest : public testing::Test {
 protected:
  void SetUp() override {
    // Each test starts with CoInitializeEx failing for lack of memory and with the counter at
    // zero. TearDown removes the fault and the handler so other tests see the defaults.
    win32::fault::Inject("CoInitializeEx", win32::ERROR_NOT_ENOUGH_MEMORY);
    g_exhausted_calls = 0;
  }
  void TearDown() override {
    win32::fault::ClearAll();
    SetOnResourceExhaustedFunction(nullptr);
  }
};

TEST_F(ScopedComInitializerOutOfMemoryTest, SingleThreadedFormReportsIt) {
  // The handler is stored in a process-wide atomic, so the one set here on the main thread is seen
  // on the new thread.
  SetOnResourceExhaustedFunction(&CountExhaustion);
  OnNewThread([] {
    {
      ScopedComInitializer sta;
      EXPECT_EQ(sta.hr(), static_cast<win32::HRESULT>(0x80070008));
      EXPECT_FALSE(sta.Succeeded());
      EXPECT_EQ(g_exhausted_calls, 1);
      // The MTA constructor does not call OnResourceExhausted, so the count stays at 1.
      ScopedComInitializer mta(ScopedComInitializer::kMta);
      EXPECT_FALSE(mta.Succeeded());
      EXPECT_EQ(g_exhausted_calls, 1);
    }
    // Neither failed initialisation is uninitialised, and no apartment was ever entered.
    EXPECT_EQ(CurrentApartment(), Apartment::kNone);
  });
}

TEST_F(ScopedComInitializerOutOfMemoryTest, WithoutAHandlerItStops) {
  // No handler is installed in this test, so the STA constructor's out-of-memory path ends in the
  // FATAL message.
  EXPECT_EXIT(ScopedComInitializer(), testing::KilledBySignal(SIGTRAP),
              "System resource exhausted.");
}

}  // namespace
}  // namespace base::win
