/*
 * Tests the suspend-based stack copier against a fake thread whose stack is a 32-word array owned
 * by the test, and checks StackBuffer sizing. FakeDelegate gives the copier a fixed register
 * context and stack base. Its Suspension objects log each suspend and resume in a shared
 * DelegateLog, and RecordingObserver reads that log to show the observer runs while the thread is
 * stopped. The tests cover a full copy that moves pointers, each way CopyStack can fail, where an
 * unaligned bottom lands in the copy, and CloneStack shrinking a copy.
 */
#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include "base/profiler/suspend_thread_stack_copier.h"

namespace base {
namespace {

// A "stack" that the test lays out itself: 32 words, 16-byte aligned.
struct alignas(16) FakeStack {
  uintptr_t words[32] = {};
  uintptr_t bottom() const { return reinterpret_cast<uintptr_t>(&words[0]); }
  // One past the last word, so [bottom(), top()) spans all 32 words, 256 bytes with 8-byte words.
  uintptr_t top() const { return reinterpret_cast<uintptr_t>(&words[32]); }
};

// What the copier did to the fake thread.
struct DelegateLog {
  int suspensions = 0;
  int resumes = 0;
  bool suspended = false;
  bool observer_saw_suspended = false;
};

class FakeDelegate : public SuspendableThreadDelegate {
 public:
  class Suspension : public ScopedSuspendThread {
   public:
    // Every attempt is counted, but the thread is marked stopped only when this suspension is set
    // to succeed.
    Suspension(DelegateLog* log, bool succeed) : log_(log), succeed_(succeed) {
      ++log_->suspensions;
      log_->suspended = succeed_;
    }
    // Only a suspension that worked is resumed, so a failed one leaves resumes at 0, which the
    // failure test checks.
    ~Suspension() override {
      if (succeed_) {
        ++log_->resumes;
        log_->suspended = false;
      }
    }
    bool WasSuccessful() const override { return succeed_; }

   private:
    DelegateLog* const log_;
    const bool succeed_;
  };

  FakeDelegate(DelegateLog* log, uintptr_t base, RegisterContext context)
      : log_(log), base_(base), context_(context) {}

  PlatformThreadId GetThreadId() const override { return 7; }
  uintptr_t GetStackBaseAddress() const override { return base_; }
  std::vector<uintptr_t>
  ReadRegistersToRewrite(const RegisterContext& context) const override {
    // WriteRewrittenRegisters reads the values back by these same indexes, so the two orders must
    // match.
    return {context.Rbx, context.Rbp, context.Rsp};
  }
  void
  WriteRewrittenRegisters(RegisterContext* context,
                          const std::vector<uintptr_t>& values) const override {
    context->Rbx = values[0];
    context->Rbp = values[1];
    context->Rsp = values[2];
  }
  std::unique_ptr<ScopedSuspendThread> CreateScopedThreadSuspension() override {
    return std::make_unique<Suspension>(log_, suspend_succeeds);
  }
  // The context is written whatever the result, so the failure case depends on the returned value
  // alone.
  bool GetThreadContext(RegisterContext* context) override {
    *context = context_;
    return context_succeeds;
  }
  // Refuses only the single address stored in guard_page, which the failure test sets to the stack
  // pointer.
  bool CanCopyStack(uintptr_t stack_pointer) override {
    return stack_pointer != guard_page;
  }

  // Switches the failure test sets so that each case has exactly one fault.
  bool suspend_succeeds = true;
  bool context_succeeds = true;
  uintptr_t guard_page = 0;

 private:
  DelegateLog* const log_;
  const uintptr_t base_;
  const RegisterContext context_;
};

class RecordingObserver : public StackCopyObserver {
 public:
  explicit RecordingObserver(DelegateLog* log) : log_(log) {}
  // Reads the suspended flag at the moment of the call, so a test can tell the observer ran
  // between suspend and resume.
  void OnStackCopy() override {
    ++calls;
    log_->observer_saw_suspended = log_->suspended;
  }
  int calls = 0;

 private:
  DelegateLog* const log_;
};

// Rip gets a fixed value so the tests can check that a register outside the rewritten set comes
// through unchanged.
RegisterContext ContextAt(uintptr_t rsp, uintptr_t rbp, uintptr_t rbx) {
  RegisterContext context = {};
  context.Rsp = rsp;
  context.Rbp = rbp;
  context.Rbx = rbx;
  context.Rip = 0x1234;
  return context;
}

TEST(SuspendThreadStackCopierTest, CopiesAndMovesPointersIntoTheCopy) {
  FakeStack stack;
  // Word 2 points at word 10 (a saved frame pointer), word 3 is a plain
  // value, word 4 holds the bottom itself and word 5 the top.
  stack.words[2] = reinterpret_cast<uintptr_t>(&stack.words[10]);
  stack.words[3] = 0xABCD;
  stack.words[4] = stack.bottom();
  stack.words[5] = stack.top();
  DelegateLog log;
  auto delegate = std::make_unique<FakeDelegate>(
      &log, stack.top(),
      ContextAt(stack.bottom(), reinterpret_cast<uintptr_t>(&stack.words[10]),
                0x77));
  SuspendThreadStackCopier copier(std::move(delegate));
  // The buffer is 16-byte aligned like FakeStack, so a copy that starts at the stack's bottom also
  // starts at the buffer's first byte.
  StackBuffer buffer(1024);
  uintptr_t stack_top = 0;
  TimeTicks timestamp;
  RegisterContext context = {};
  RecordingObserver observer(&log);
  const TimeTicks before = TimeTicks::Now();
  ASSERT_TRUE(
      copier.CopyStack(&buffer, &stack_top, &timestamp, &context, &observer));

  EXPECT_EQ(log.suspensions, 1);
  EXPECT_EQ(log.resumes, 1);
  EXPECT_EQ(observer.calls, 1);
  EXPECT_TRUE(log.observer_saw_suspended);
  EXPECT_GE(timestamp, before);

  const auto* copy = reinterpret_cast<const uintptr_t*>(buffer.buffer());
  const auto copy_start = reinterpret_cast<uintptr_t>(copy);
  // 32 words of 8 bytes put stack_top 256 bytes past the copy's start.
  EXPECT_EQ(stack_top, copy_start + sizeof(stack.words));
  EXPECT_EQ(copy[2], reinterpret_cast<uintptr_t>(&copy[10]));
  EXPECT_EQ(copy[3], 0xABCDu);
  // The range is half-open: the bottom moves, the top does not.
  EXPECT_EQ(copy[4], copy_start);
  EXPECT_EQ(copy[5], stack.top());
  // The stack registers point into the copy; others stay.
  EXPECT_EQ(context.Rsp, copy_start);
  EXPECT_EQ(context.Rbp, reinterpret_cast<uintptr_t>(&copy[10]));
  EXPECT_EQ(context.Rbx, 0x77u);
  EXPECT_EQ(context.Rip, 0x1234u);
}

TEST(SuspendThreadStackCopierTest, FailedCopiesLeaveTheThreadRunning) {
  FakeStack stack;
  const uintptr_t mid = reinterpret_cast<uintptr_t>(&stack.words[8]);
  enum Fault { kSuspension, kContext, kGuardPage, kTooLarge, kAboveBase };
  struct Case {
    const char* name;
    Fault fault;
  } cases[] = {
      {"suspension fails", kSuspension},
      {"context unreadable", kContext},
      {"stack pointer on a guard page", kGuardPage},
      {"stack larger than the buffer", kTooLarge},
      // A stack pointer at or past the base would make the copy read
      // beyond the stack.
      {"stack pointer at the base", kAboveBase},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DelegateLog log;
    // A stack pointer equal to the base leaves nothing below the base to copy. Every other case
    // starts at word 8.
    const uintptr_t rsp = c.fault == kAboveBase ? stack.top() : mid;
    auto delegate = std::make_unique<FakeDelegate>(&log, stack.top(),
                                                   ContextAt(rsp, rsp, 0));
    delegate->suspend_succeeds = c.fault != kSuspension;
    delegate->context_succeeds = c.fault != kContext;
    if (c.fault == kGuardPage) delegate->guard_page = mid;
    SuspendThreadStackCopier copier(std::move(delegate));
    // From word 8 to the top is 24 words, 192 bytes: more than 64, well within 1024.
    StackBuffer buffer(c.fault == kTooLarge ? 64 : 1024);
    uintptr_t stack_top = 0;
    TimeTicks timestamp;
    RegisterContext context = {};
    RecordingObserver observer(&log);
    EXPECT_FALSE(
        copier.CopyStack(&buffer, &stack_top, &timestamp, &context, &observer));
    // The time of the attempt is known whatever failed.
    EXPECT_FALSE(timestamp.is_null());
    // No failure reaches the observer, including those detected after the thread is stopped.
    EXPECT_EQ(observer.calls, 0);
    EXPECT_FALSE(log.suspended);
    // A failed suspension has nothing to resume. In every other case the thread was stopped and
    // must be resumed exactly once.
    EXPECT_EQ(log.resumes, c.fault == kSuspension ? 0 : 1);
  }
}

TEST(SuspendThreadStackCopierTest, UnalignedBottomKeepsItsOffset) {
  FakeStack stack;
  // Every byte of word i equals i, so a copy shifted by any byte count shows up as a mismatch.
  for (size_t i = 0; i < 32; ++i) stack.words[i] = 0x0101010101010101 * i;
  stack.words[6] = reinterpret_cast<uintptr_t>(&stack.words[20]);
  // Bottoms 3 and 11 bytes past a 16-byte boundary.
  for (size_t offset : {size_t{3}, size_t{11}}) {
    SCOPED_TRACE(offset);
    const auto* bottom = reinterpret_cast<const uint8_t*>(stack.words) + offset;
    // 40 words leave room to round the start up to 16 bytes and still hold the 256-byte copy.
    std::vector<uintptr_t> destination(40, 0);
    auto* aligned = reinterpret_cast<uintptr_t*>(
        (reinterpret_cast<uintptr_t>(destination.data()) + 15) &
        ~uintptr_t{15});
    const uint8_t* copy_bottom = SuspendThreadStackCopier::CopyStackContents(
        bottom, reinterpret_cast<const uintptr_t*>(stack.top()), 16, aligned);
    // The copy keeps the bottom's offset within its 16-byte block: 3 stays 3 and 11 stays 11.
    EXPECT_EQ(reinterpret_cast<uintptr_t>(copy_bottom) % 16, offset);
    // Compares the leading partial word: the 5 bytes from the bottom up to the next 8-byte
    // boundary, for both offsets.
    EXPECT_EQ(memcmp(copy_bottom, bottom, 8 - offset % 8), 0);
    // Stepping back by the offset lines the copy up with stack.words, so index i here matches
    // words[i].
    const auto* copied_words =
        reinterpret_cast<const uintptr_t*>(copy_bottom - offset);
    EXPECT_EQ(copied_words[5], stack.words[5]);
    // The pointer keeps its distance from the bottom. With offset 3 that distance is 160 - 3 = 157
    // bytes, which lands on copied_words[20].
    EXPECT_EQ(copied_words[6],
              reinterpret_cast<uintptr_t>(copy_bottom) +
                  (reinterpret_cast<uintptr_t>(&stack.words[20]) -
                   reinterpret_cast<uintptr_t>(bottom)));
    EXPECT_EQ(copied_words[31], stack.words[31]);
  }
}

TEST(SuspendThreadStackCopierTest, CloneHoldsTheUsedPartAndMovesPointers) {
  FakeStack stack;
  stack.words[9] = reinterpret_cast<uintptr_t>(&stack.words[12]);
  stack.words[12] = 0x5555;
  DelegateLog log;
  auto delegate = std::make_unique<FakeDelegate>(
      &log, stack.top(),
      ContextAt(reinterpret_cast<uintptr_t>(&stack.words[8]),
                reinterpret_cast<uintptr_t>(&stack.words[12]), 0));
  SuspendThreadStackCopier copier(std::move(delegate));
  StackBuffer buffer(1024);
  uintptr_t stack_top = 0;
  TimeTicks timestamp;
  RegisterContext context = {};
  RecordingObserver observer(&log);
  ASSERT_TRUE(
      copier.CopyStack(&buffer, &stack_top, &timestamp, &context, &observer));

  // Rsp at word 8 is 16-byte aligned, so the copy starts at the buffer's start and used is 24
  // words, 192 bytes.
  const uintptr_t used =
      stack_top - reinterpret_cast<uintptr_t>(buffer.buffer());
  std::unique_ptr<StackBuffer> clone =
      copier.CloneStack(buffer, &stack_top, &context);
  ASSERT_NE(clone->buffer(), nullptr);
  EXPECT_GE(clone->size(), used);
  EXPECT_LT(clone->size(), buffer.size());
  const auto clone_start = reinterpret_cast<uintptr_t>(clone->buffer());
  EXPECT_EQ(stack_top, clone_start + used);
  // Registers and words now point into the clone, not the first copy.
  const auto* rsp = reinterpret_cast<const uintptr_t*>(context.Rsp);
  EXPECT_GE(context.Rsp, clone_start);
  EXPECT_LT(context.Rsp, stack_top);
  // Rsp is the old word 8, so rsp[1] is the old word 9 and rsp[4] the old word 12.
  EXPECT_EQ(rsp[1], reinterpret_cast<uintptr_t>(&rsp[4]));
  EXPECT_EQ(context.Rbp, reinterpret_cast<uintptr_t>(&rsp[4]));
  EXPECT_EQ(rsp[4], 0x5555u);
}

TEST(StackBufferTest, SizesAndAlignment) {
  struct Case {
    size_t requested;
    size_t size;
  } cases[] = {{0, 0}, {7, 0}, {8, 8}, {15, 8}, {1000, 1000}, {1001, 1000}};
  for (const Case& c : cases) {
    StackBuffer buffer(c.requested);
    EXPECT_EQ(buffer.size(), c.size) << c.requested;
    if (c.size) {
      EXPECT_EQ(reinterpret_cast<uintptr_t>(buffer.buffer()) % 16, 0u);
    } else {
      EXPECT_EQ(buffer.buffer(), nullptr);
    }
  }
}

}  // namespace
}  // namespace base
