/*
 * Tests the at-exit manager through its static calls. Callbacks append to a log string that the
 * fixture owns and a global pointer exposes, so each test can read the order in which callbacks
 * ran. The tests cover newest-first order, repeated processing, callbacks registered while
 * running, nested managers and the crash when no manager exists.
 */
#include "base/at_exit.h"

#include <gtest/gtest.h>

#include <string>

#include "base/functional/bind.h"

namespace base {
namespace {

// Set only while an AtExitTest fixture lives; callbacks write through it because a plain function
// pointer cannot reach the fixture.
std::string* g_log = nullptr;

void Append(void* text) { g_log->append(static_cast<const char*>(text)); }

class AtExitTest : public testing::Test {
 protected:
  AtExitTest() { g_log = &log_; }
  ~AtExitTest() override { g_log = nullptr; }

  std::string log_;
};

// A, then B, then C are pushed; the destructor pops from the back, so the log reads "CBA".
TEST_F(AtExitTest, CallbacksRunNewestFirst) {
  {
    AtExitManager manager;
    AtExitManager::RegisterCallback(&Append, const_cast<char*>("A"));
    AtExitManager::RegisterCallback(&Append, const_cast<char*>("B"));
    AtExitManager::RegisterTask(BindOnce([] { g_log->append("C"); }));
    EXPECT_EQ(log_, "");
  }
  EXPECT_EQ(log_, "CBA");
}

TEST_F(AtExitTest, ProcessCallbacksNowEmptiesTheStack) {
  AtExitManager manager;
  AtExitManager::RegisterCallback(&Append, const_cast<char*>("1"));
  AtExitManager::ProcessCallbacksNow();
  EXPECT_EQ(log_, "1");
  AtExitManager::RegisterCallback(&Append, const_cast<char*>("2"));
  AtExitManager::ProcessCallbacksNow();
  // The stack is already empty here, so this pass adds nothing and the log stays "12".
  AtExitManager::ProcessCallbacksNow();
  EXPECT_EQ(log_, "12");
}

// A callback that registers another: the new one waits for the next pass,
// and a manager that goes away drops it unrun.
void RegisterLate(void*) {
  g_log->append("first");
  AtExitManager::RegisterCallback(&Append, const_cast<char*>("late"));
}

TEST_F(AtExitTest, CallbacksRegisteredWhileRunningWaitForTheNextPass) {
  {
    AtExitManager manager;
    AtExitManager::RegisterCallback(&RegisterLate, nullptr);
    AtExitManager::ProcessCallbacksNow();
    EXPECT_EQ(log_, "first");
    AtExitManager::ProcessCallbacksNow();
    EXPECT_EQ(log_, "firstlate");
  }
  log_.clear();
  {
    AtExitManager manager;
    AtExitManager::RegisterCallback(&RegisterLate, nullptr);
  }
  // In the second manager, "late" is registered while the destructor is running its callbacks, so
  // it is dropped with the manager and only "first" is logged.
  EXPECT_EQ(log_, "first");
}

TEST_F(AtExitTest, NestedManagersShadowTheOuterOne) {
  AtExitManager outer;
  AtExitManager::RegisterCallback(&Append, const_cast<char*>("outer "));
  {
    AtExitManager inner;
    AtExitManager::RegisterCallback(&Append, const_cast<char*>("inner "));
  }
  EXPECT_EQ(log_, "inner ");
  // The outer manager is current again and kept its own callback.
  AtExitManager::RegisterCallback(&Append, const_cast<char*>("again "));
  AtExitManager::ProcessCallbacksNow();
  // The inner destructor logged "inner "; outer then holds "outer " and "again ", and newest first
  // gives "again outer ".
  EXPECT_EQ(log_, "inner again outer ");
}

TEST(AtExitDeathTest, UseWithoutAManagerCrashes) {
  // This test has no fixture, so g_log is null, but the crash comes before any callback could read
  // it.
  EXPECT_DEATH(AtExitManager::RegisterCallback(&Append, nullptr), "");
  EXPECT_DEATH(AtExitManager::ProcessCallbacksNow(), "");
}

}  // namespace
}  // namespace base
