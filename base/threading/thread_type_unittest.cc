/*
 * Tests thread types, votes, boosts, boostable scopes and background library-loading scopes
 * against the win32 layer. The applied priority is read back through GetThreadPriority, and
 * priority calls are counted through a per-thread record. Each test runs inside RunOnNewThread, so
 * no request or vote is inherited. The mapping seen here is kBackground to LOWEST, kUtility to
 * BELOW_NORMAL, kDefault to NORMAL, kRaised to ABOVE_NORMAL and kHigh to HIGHEST.
 */
#include <atomic>
#include <optional>
#include <utility>

#include <gtest/gtest.h>

#include "base/threading/platform_thread.h"
#include "base/threading/scoped_may_load_library_at_background_priority.h"
#include "base/threading/scoped_thread_type_boost.h"
#include "base/threading/test/run_on_thread.h"
#include "base/threading/thread_type.h"
#include "win32/kernel32/handles.h"
#include "win32/kernel32/threads.h"

namespace base {
namespace {

using test::RunOnNewThread;

// Each test runs on a thread of its own, so the per-thread type state
// starts empty.
int Priority() { return win32::GetThreadPriority(win32::GetCurrentThread()); }

// Counts the priority calls recorded for the current thread, so a test can show that a step
// applied nothing.
size_t PriorityCallCount() {
  win32::ThreadRecord record;
  EXPECT_TRUE(
      win32::GetThreadRecordForTesting(win32::GetCurrentThread(), &record));
  return record.priority_calls.size();
}

// With request kUtility (1) and vote kHigh (4), the effective type is max(4, 1) = 4. Lowering the
// request to 0 still gives 4. Withdrawing the vote empties the mask, so the effective type becomes
// max(0, 0) = 0, which is kBackground, not the earlier kUtility.
TEST(ThreadTypeTest, VotesRaiseAboveTheRequestAndFallBackToIt) {
  RunOnNewThread([] {
    SetCurrentThreadType(ThreadType::kUtility);
    EXPECT_EQ(Priority(), win32::THREAD_PRIORITY_BELOW_NORMAL);
    {
      ThreadTypeVote vote(ThreadType::kHigh);
      EXPECT_EQ(CurrentThreadType(), ThreadType::kHigh);
      EXPECT_EQ(Priority(), win32::THREAD_PRIORITY_HIGHEST);
      // A lower request while the vote is held changes nothing applied.
      SetCurrentThreadType(ThreadType::kBackground);
      EXPECT_EQ(CurrentThreadType(), ThreadType::kHigh);
    }
    EXPECT_EQ(CurrentThreadType(), ThreadType::kBackground);
    EXPECT_EQ(Priority(), win32::THREAD_PRIORITY_LOWEST);
  });
}

// With no request, the highest vote alone decides, even below kDefault. Two kRaised votes give
// that counter 2, so the first reset keeps its mask bit set. The last withdrawal falls back to
// kDefault.
TEST(ThreadTypeTest, WithoutARequestTheLastWithdrawalReturnsToDefault) {
  RunOnNewThread([] {
    EXPECT_EQ(CurrentThreadType(), ThreadType::kDefault);
    std::optional<ThreadTypeVote> low(std::in_place, ThreadType::kUtility);
    EXPECT_EQ(CurrentThreadType(), ThreadType::kUtility);
    std::optional<ThreadTypeVote> raised(std::in_place, ThreadType::kRaised);
    std::optional<ThreadTypeVote> raised_again(std::in_place,
                                               ThreadType::kRaised);
    EXPECT_EQ(CurrentThreadType(), ThreadType::kRaised);
    raised.reset();
    // One vote for the type remains.
    EXPECT_EQ(CurrentThreadType(), ThreadType::kRaised);
    raised_again.reset();
    EXPECT_EQ(CurrentThreadType(), ThreadType::kUtility);
    EXPECT_EQ(Priority(), win32::THREAD_PRIORITY_BELOW_NORMAL);
    low.reset();
    EXPECT_EQ(CurrentThreadType(), ThreadType::kDefault);
    EXPECT_EQ(Priority(), win32::THREAD_PRIORITY_NORMAL);
  });
}

// The move nulls the source's state pointer, so the inner vote's destructor returns early and only
// moved's reset decrements the kHigh counter.
TEST(ThreadTypeTest, AMovedVoteIsWithdrawnOnce) {
  RunOnNewThread([] {
    std::optional<ThreadTypeVote> moved;
    {
      ThreadTypeVote vote(ThreadType::kHigh);
      moved.emplace(std::move(vote));
    }
    EXPECT_EQ(CurrentThreadType(), ThreadType::kHigh);
    moved.reset();
    EXPECT_EQ(CurrentThreadType(), ThreadType::kDefault);
  });
}

// Apply returns early when the effective type already matches. The repeated request and the
// kUtility vote, where max(1, 3) = 3 both on entry and on withdrawal, add no call.
TEST(ThreadTypeTest, RepeatingTheEffectiveTypeAppliesNothing) {
  RunOnNewThread([] {
    SetCurrentThreadType(ThreadType::kRaised);
    const size_t calls = PriorityCallCount();
    SetCurrentThreadType(ThreadType::kRaised);
    { ThreadTypeVote vote(ThreadType::kUtility); }
    EXPECT_EQ(PriorityCallCount(), calls);
  });
}

// kDefault (2) is below the requested kRaised (3), so neither entering nor leaving the boost
// touches the platform.
TEST(ScopedThreadTypeBoostTest, ABoostBelowTheTypeDoesNothing) {
  RunOnNewThread([] {
    SetCurrentThreadType(ThreadType::kRaised);
    const size_t calls = PriorityCallCount();
    { ScopedThreadTypeBoost boost(ThreadType::kDefault); }
    EXPECT_EQ(PriorityCallCount(), calls);
    EXPECT_EQ(Priority(), win32::THREAD_PRIORITY_ABOVE_NORMAL);
  });
}

// The priority climbs BELOW_NORMAL, ABOVE_NORMAL, HIGHEST as the boosts begin, and steps back down
// in reverse as they end.
TEST(ScopedThreadTypeBoostTest, NestedBoostsRestoreInTurn) {
  RunOnNewThread([] {
    SetCurrentThreadType(ThreadType::kUtility);
    {
      ScopedThreadTypeBoost outer(ThreadType::kRaised);
      EXPECT_EQ(Priority(), win32::THREAD_PRIORITY_ABOVE_NORMAL);
      {
        ScopedThreadTypeBoost inner(ThreadType::kHigh);
        EXPECT_EQ(Priority(), win32::THREAD_PRIORITY_HIGHEST);
        {
          // Starts from the outer target, so it does nothing.
          ScopedThreadTypeBoost innermost(ThreadType::kRaised);
          EXPECT_EQ(Priority(), win32::THREAD_PRIORITY_HIGHEST);
        }
        EXPECT_EQ(Priority(), win32::THREAD_PRIORITY_HIGHEST);
      }
      EXPECT_EQ(Priority(), win32::THREAD_PRIORITY_ABOVE_NORMAL);
    }
    EXPECT_EQ(Priority(), win32::THREAD_PRIORITY_BELOW_NORMAL);
    // Boosts never change the recorded type.
    EXPECT_EQ(CurrentThreadType(), ThreadType::kUtility);
  });
}

// Reset hands back a ThreadTypeVote at kHigh, so CurrentThreadType reports kHigh while the vote is
// held. Once the vote is reset, the request kBackground applies again.
TEST(ScopedThreadTypeBoostTest, ResetTurnsTheBoostIntoAVote) {
  RunOnNewThread([] {
    SetCurrentThreadType(ThreadType::kBackground);
    std::optional<ThreadTypeVote> vote;
    {
      ScopedThreadTypeBoost boost(ThreadType::kRaised);
      vote.emplace(boost.Reset(ThreadType::kHigh));
      EXPECT_EQ(CurrentThreadType(), ThreadType::kHigh);
      EXPECT_EQ(Priority(), win32::THREAD_PRIORITY_HIGHEST);
    }
    // The ended boost restores nothing over the vote.
    EXPECT_EQ(Priority(), win32::THREAD_PRIORITY_HIGHEST);
    {
      // The chain was detached: a new boost starts from the current type.
      ScopedThreadTypeBoost boost(ThreadType::kHigh);
      EXPECT_EQ(Priority(), win32::THREAD_PRIORITY_HIGHEST);
    }
    vote.reset();
    EXPECT_EQ(CurrentThreadType(), ThreadType::kBackground);
    EXPECT_EQ(Priority(), win32::THREAD_PRIORITY_LOWEST);
  });
}

// Boosting a kUtility thread to kUtility raises nothing and returns false. kRaised succeeds, and
// kHigh after it is refused. The raised priority outlasts the boosting thread, while the recorded
// type stays kUtility.
TEST(ScopedBoostableThreadTypeTest, AnotherThreadBoostsOnce) {
  RunOnNewThread(
      [] {
        ScopedBoostableThreadType boostable;
        EXPECT_EQ(Priority(), win32::THREAD_PRIORITY_BELOW_NORMAL);
        RunOnNewThread([&] {
          EXPECT_FALSE(boostable.BoostPriority(ThreadType::kUtility));
          EXPECT_TRUE(boostable.BoostPriority(ThreadType::kRaised));
          EXPECT_FALSE(boostable.BoostPriority(ThreadType::kHigh));
        });
        EXPECT_EQ(Priority(), win32::THREAD_PRIORITY_ABOVE_NORMAL);
        EXPECT_EQ(CurrentThreadType(), ThreadType::kUtility);
      },
      ThreadType::kUtility);
}

// The boost lasts only as long as the scope: leaving it returns the kBackground thread to LOWEST.
TEST(ScopedBoostableThreadTypeTest, EndingRestoresAndClosesTheHandle) {
  const size_t open_handles = win32::OpenHandleCountForTesting();
  RunOnNewThread(
      [] {
        {
          ScopedBoostableThreadType boostable;
          RunOnNewThread([&] {
            EXPECT_TRUE(boostable.BoostPriority(ThreadType::kDefault));
          });
          EXPECT_EQ(Priority(), win32::THREAD_PRIORITY_NORMAL);
        }
        EXPECT_EQ(Priority(), win32::THREAD_PRIORITY_LOWEST);
      },
      ThreadType::kBackground);
  // The duplicated handle went with the scope.
  EXPECT_EQ(win32::OpenHandleCountForTesting(), open_handles);
}

// On a kBackground thread the scope raises the priority to NORMAL for its life and sets the flag
// it was given only when it ends.
TEST(ScopedMayLoadLibraryTest, BackgroundThreadsLoadAtNormalPriority) {
  RunOnNewThread(
      [] {
        std::atomic_bool loaded{false};
        {
          ScopedMayLoadLibraryAtBackgroundPriority scope(FROM_HERE, &loaded);
          EXPECT_EQ(Priority(), win32::THREAD_PRIORITY_NORMAL);
          EXPECT_FALSE(loaded);
        }
        EXPECT_TRUE(loaded);
        EXPECT_EQ(Priority(), win32::THREAD_PRIORITY_LOWEST);

        // With the flag set, neither a boost nor a restore.
        const size_t calls = PriorityCallCount();
        {
          ScopedMayLoadLibraryAtBackgroundPriority scope(FROM_HERE, &loaded);
          EXPECT_EQ(Priority(), win32::THREAD_PRIORITY_LOWEST);
        }
        EXPECT_EQ(PriorityCallCount(), calls);

        // Without a flag, every scope boosts.
        {
          ScopedMayLoadLibraryAtBackgroundPriority scope(FROM_HERE, nullptr);
          EXPECT_EQ(Priority(), win32::THREAD_PRIORITY_NORMAL);
        }
        EXPECT_EQ(Priority(), win32::THREAD_PRIORITY_LOWEST);
      },
      ThreadType::kBackground);
}

// The value 6 is past kMaxValue and -1 is below zero. The boost and BoostPriority trap on
// kTimeCritical, the highest listed type.
TEST(ThreadTypeDeathTest, OutOfRangeTypesTrap) {
  EXPECT_DEATH(SetCurrentThreadType(static_cast<ThreadType>(6)), "");
  EXPECT_DEATH((void)ThreadTypeVote(static_cast<ThreadType>(6)), "");
  EXPECT_DEATH((void)ThreadTypeVote(static_cast<ThreadType>(-1)), "");
  EXPECT_DEATH((void)ScopedThreadTypeBoost(ThreadType::kTimeCritical), "");
  EXPECT_DEATH(
      {
        ScopedBoostableThreadType boostable;
        (void)boostable.BoostPriority(ThreadType::kTimeCritical);
      },
      "");
}

}  // namespace
}  // namespace base
