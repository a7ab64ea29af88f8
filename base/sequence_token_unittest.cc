/*
 * Checks token creation and validity, per-thread sequence tokens, and how nested TaskScopes
 * install and restore tokens and flags.
 */
#include "base/sequence_token.h"

#include <cstdlib>
#include <thread>

#include <gtest/gtest.h>

namespace base {
namespace {

TEST(SequenceTokenTest, FirstTokenOfTheProcessIsZero) {
  // The statement runs in a fresh process of its own.
  EXPECT_EXIT(std::exit(SequenceToken::Create().ToInternalValue()),
              testing::ExitedWithCode(0), "");
}

TEST(SequenceTokenTest, CreatedTokensAreDistinctAndValid) {
  const SequenceToken a = SequenceToken::Create();
  const SequenceToken b = SequenceToken::Create();
  EXPECT_TRUE(a.IsValid());
  EXPECT_TRUE(b.IsValid());
  EXPECT_EQ(a, a);
  EXPECT_NE(a, b);
  // Counter values rise, so a later Create returns a larger id.
  EXPECT_LT(a.ToInternalValue(), b.ToInternalValue());

  // Two invalid tokens never name the same sequence.
  const SequenceToken invalid;
  EXPECT_FALSE(invalid.IsValid());
  EXPECT_EQ(invalid.ToInternalValue(), -1);
  // Equality also requires validity, so two default tokens compare unequal even though both hold
  // -1.
  EXPECT_NE(invalid, SequenceToken());
}

TEST(SequenceTokenTest, EachThreadKeepsItsOwnToken) {
  const SequenceToken main_token = SequenceToken::GetForCurrentThread();
  EXPECT_TRUE(main_token.IsValid());
  EXPECT_EQ(SequenceToken::GetForCurrentThread(), main_token);

  SequenceToken other_token;
  // A new thread starts with no sequence token, so its first call creates one that differs from
  // the main thread's token.
  std::thread([&] {
    other_token = SequenceToken::GetForCurrentThread();
    EXPECT_EQ(SequenceToken::GetForCurrentThread(), other_token);
    // The per-thread task token stays invalid until a TaskScope installs one.
    EXPECT_FALSE(TaskToken::GetForCurrentThread().IsValid());
  }).join();
  EXPECT_TRUE(other_token.IsValid());
  EXPECT_NE(other_token, main_token);
}

TEST(SequenceTokenTest, TaskScopesInstallAndRestoreTokensAndFlags) {
  // Runs on a fresh thread so that it starts with no sequence token and no task scope from earlier
  // tests.
  std::thread([] {
    const SequenceToken outer_sequence = SequenceToken::Create();
    const SequenceToken inner_sequence = SequenceToken::Create();
    {
      TaskScope outer(outer_sequence, /*is_thread_bound=*/true);
      const TaskToken outer_task = TaskToken::GetForCurrentThread();
      EXPECT_TRUE(outer_task.IsValid());
      EXPECT_EQ(SequenceToken::GetForCurrentThread(), outer_sequence);
      EXPECT_TRUE(CurrentTaskIsThreadBound());
      EXPECT_FALSE(CurrentTaskIsRunningSynchronously());
      {
        TaskScope inner(inner_sequence, /*is_thread_bound=*/false,
                        /*is_running_synchronously=*/true);
        // Every scope creates a new task token, so the inner task differs from the outer one.
        EXPECT_NE(TaskToken::GetForCurrentThread(), outer_task);
        EXPECT_EQ(SequenceToken::GetForCurrentThread(), inner_sequence);
        EXPECT_FALSE(CurrentTaskIsThreadBound());
        EXPECT_TRUE(CurrentTaskIsRunningSynchronously());
      }
      EXPECT_EQ(TaskToken::GetForCurrentThread(), outer_task);
      EXPECT_EQ(SequenceToken::GetForCurrentThread(), outer_sequence);
      EXPECT_TRUE(CurrentTaskIsThreadBound());
      EXPECT_FALSE(CurrentTaskIsRunningSynchronously());
    }
    // The outer scope restores the thread's defaults: an invalid task token and a cleared
    // thread-bound flag.
    EXPECT_FALSE(TaskToken::GetForCurrentThread().IsValid());
    EXPECT_FALSE(CurrentTaskIsThreadBound());

    // The thread had no sequence before its first task: it got one of its
    // own, which it keeps.
    const SequenceToken own = SequenceToken::GetForCurrentThread();
    EXPECT_TRUE(own.IsValid());
    // The outer TaskScope's constructor called GetForCurrentThread, which created this thread's
    // own token before outer_sequence was installed; its destructor restored that token, which
    // therefore differs from outer_sequence.
    EXPECT_NE(own, outer_sequence);
    EXPECT_EQ(SequenceToken::GetForCurrentThread(), own);
  }).join();
}

}  // namespace
}  // namespace base
