/*
 * Tests WalkStack with scripted unwinders, a StackSampler sampling a real thread and one whose
 * thread cannot be stopped, and MetadataRecorder's filtering by thread and its fixed capacity. No
 * thread pool runs here, so each sample is walked and delivered before RecordStackFrames returns.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/functional/bind.h"
#include "base/profiler/module_cache.h"
#include "base/profiler/stack_sampler.h"
#include "base/profiler/test/sampled_thread.h"

namespace base {
namespace {

// Adds the frames it is given, then answers with |result|.
class ScriptedUnwinder : public StackUnwinder {
 public:
  // |log| is shared among unwinders so a test can see which TryUnwind calls happened, in order.
  ScriptedUnwinder(std::vector<uintptr_t> frames, UnwindResult result,
                   std::vector<std::string>* log, std::string name)
      : frames_(std::move(frames)), result_(result), log_(log),
        name_(std::move(name)) {}

  bool CanUnwindFrom(const SampleFrame& frame) const override {
    return accepts_all || frame.instruction_pointer == accepts;
  }
  // Ignores the capture state, context and stack top; appended frames carry no module.
  UnwindResult TryUnwind(UnwinderCaptureState*, RegisterContext*, uintptr_t,
                         std::vector<SampleFrame>* stack) override {
    log_->push_back(name_);
    for (uintptr_t ip : frames_) stack->emplace_back(ip, nullptr);
    return result_;
  }

  // Set by the test: accept every frame, or only the one whose instruction pointer equals
  // |accepts|.
  bool accepts_all = false;
  uintptr_t accepts = 0;

 private:
  const std::vector<uintptr_t> frames_;
  const UnwindResult result_;
  std::vector<std::string>* const log_;
  const std::string name_;
};

std::vector<uintptr_t> Ips(const std::vector<SampleFrame>& frames) {
  std::vector<uintptr_t> ips;
  for (const SampleFrame& frame : frames)
    ips.push_back(frame.instruction_pointer);
  return ips;
}

TEST(StackSamplerWalkTest, UnwindersTakeTurnsUntilOneFinishes) {
  ModuleCache cache;
  RegisterContext context = {};
  context.Rip = 0x10;
  std::vector<std::string> log;

  // No unwinders: just the instruction pointer.
  EXPECT_EQ(Ips(StackSampler::WalkStack(&cache, &context, 0, {})),
            std::vector<uintptr_t>{0x10});

  // The first unwinder recognises 0x10 and hands over at 0x20; the second
  // takes 0x20 and completes.
  ScriptedUnwinder native({0x20}, UnwindResult::kUnrecognizedFrame, &log,
                          "native");
  native.accepts = 0x10;
  ScriptedUnwinder other({0x30, 0x40}, UnwindResult::kCompleted, &log, "other");
  other.accepts = 0x20;
  std::vector<UnwinderCapture> unwinders;
  unwinders.emplace_back(&native, nullptr);
  unwinders.emplace_back(&other, nullptr);
  // native takes 0x10 and adds 0x20; other takes 0x20, adds 0x30 and 0x40 and completes, so each
  // is asked once.
  EXPECT_EQ(
      Ips(StackSampler::WalkStack(&cache, &context, 0, std::move(unwinders))),
      (std::vector<uintptr_t>{0x10, 0x20, 0x30, 0x40}));
  EXPECT_EQ(log, (std::vector<std::string>{"native", "other"}));

  // An unwinder that answers "unrecognized" without adding a frame ends the
  // walk instead of being asked forever.
  log.clear();
  ScriptedUnwinder stuck({}, UnwindResult::kUnrecognizedFrame, &log, "stuck");
  stuck.accepts_all = true;
  // The vector was moved into the last walk; clear() makes it usable again before refilling.
  unwinders.clear();
  unwinders.emplace_back(&stuck, nullptr);
  EXPECT_EQ(
      Ips(StackSampler::WalkStack(&cache, &context, 0, std::move(unwinders))),
      std::vector<uintptr_t>{0x10});
  // One call: the stack did not grow, so stuck is not asked again.
  EXPECT_EQ(log.size(), 1u);

  // An aborted walk keeps what was found.
  ScriptedUnwinder aborting({0x50}, UnwindResult::kAborted, &log, "aborting");
  aborting.accepts_all = true;
  unwinders.clear();
  unwinders.emplace_back(&aborting, nullptr);
  // aborting adds 0x50 then answers kAborted, which ends the walk with 0x50 kept.
  EXPECT_EQ(
      Ips(StackSampler::WalkStack(&cache, &context, 0, std::move(unwinders))),
      (std::vector<uintptr_t>{0x10, 0x50}));
}

class StackSamplerTest : public ::testing::Test {
 protected:
  std::unique_ptr<StackSampler>
  MakeSampler(std::unique_ptr<SuspendThreadStackCopier> copier) {
    // Each sampler gets one FramePointerUnwinder from its factory and a builder that writes
    // samples into record_ under lock_.
    return std::make_unique<StackSampler>(
        std::move(copier), BindOnce([] {
          std::vector<std::unique_ptr<StackUnwinder>> unwinders;
          unwinders.push_back(std::make_unique<FramePointerUnwinder>());
          return unwinders;
        }),
        &cache_,
        std::make_unique<RecordingProfileBuilder>(&cache_, &lock_, &record_,
                                                  nullptr));
  }

  // These outlive the sampler, a local of each test, so the cache and record stay valid while it
  // runs.
  ModuleCache cache_;
  Lock lock_;
  RecordingProfileBuilder::Record record_;
};

TEST_F(StackSamplerTest, SampleOfAKnownCallChainNamesItsFunctions) {
  SampledThread thread;
  std::unique_ptr<StackSampler> sampler = MakeSampler(thread.CreateCopier());
  // No thread pool here: the walk happens at once, on this thread.
  sampler->Initialize();
  EXPECT_FALSE(sampler->thread_pool_ready_for_testing());
  StackBuffer buffer(StackBuffer::kSamplingThreadBufferSize);

  // The chain's innermost function waits in a loop of its own, so the
  // sample begins there. Under ThreadSanitizer a signal that lands within
  // the runtime's read of the flag is seen from there, where no frame
  // pointer is kept: a few attempts leave room for that.
  bool found = false;
  std::string text;
  // Up to 20 samples, stopping at the first whose symbolized text names every chain function.
  for (int attempt = 0; attempt < 20 && !found; ++attempt) {
    bool done = false;
    sampler->RecordStackFrames(
        &buffer, thread.thread_id(),
        BindOnce([](bool* done) { *done = true; }, &done));
    // No pool, so |done| has already run.
    EXPECT_TRUE(done);
    AutoLock lock(lock_);
    // Each attempt adds exactly one sample, including those that miss the chain.
    ASSERT_EQ(record_.samples.size(), static_cast<size_t>(attempt + 1));
    const std::vector<SampleFrame>& frames = record_.samples.back();
    ASSERT_FALSE(frames.empty());
    text = SymbolizeFrames(frames);
    found = true;
    for (const char* name : SampledThread::kChainFunctionNames)
      found &= text.find(name) != std::string::npos;
    if (found) {
      // The chain's frames carry their module.
      size_t with_module = 0;
      // Counts frames whose module was found for their address.
      for (const SampleFrame& frame : frames)
        with_module += frame.module != nullptr;
      EXPECT_GE(with_module, 3u);
    }
  }
  ASSERT_TRUE(found) << text;
  // Frames run from the innermost call outwards.
  EXPECT_LT(text.find(SampledThread::kChainFunctionNames[2]),
            text.find(SampledThread::kChainFunctionNames[1]));
  // Together with the check above, positions rise from index 2 through index 0.
  EXPECT_LT(text.find(SampledThread::kChainFunctionNames[1]),
            text.find(SampledThread::kChainFunctionNames[0]));
}

// A copier whose thread can never be stopped.
class UnsuspendableDelegate : public SuspendableThreadDelegate {
 public:
  class Never : public ScopedSuspendThread {
    // The suspension reports failure, so CopyStack fails and the sampler takes its empty-sample
    // path.
    bool WasSuccessful() const override { return false; }
  };
  // Fixed values; the test needs only the suspension to fail.
  PlatformThreadId GetThreadId() const override { return 1; }
  uintptr_t GetStackBaseAddress() const override { return 0x10000; }
  std::vector<uintptr_t>
  ReadRegistersToRewrite(const RegisterContext&) const override {
    return {0, 0, 0};
  }
  void WriteRewrittenRegisters(RegisterContext*,
                               const std::vector<uintptr_t>&) const override {}
  std::unique_ptr<ScopedSuspendThread> CreateScopedThreadSuspension() override {
    return std::make_unique<Never>();
  }
  bool GetThreadContext(RegisterContext*) override { return false; }
  bool CanCopyStack(uintptr_t) override { return true; }
};

TEST_F(StackSamplerTest, SampleThatCannotBeTakenIsEmptyAndStopIsImmediate) {
  std::unique_ptr<StackSampler> sampler =
      MakeSampler(std::make_unique<SuspendThreadStackCopier>(
          std::make_unique<UnsuspendableDelegate>()));
  sampler->Initialize();
  StackBuffer buffer(4096);
  int done = 0;
  // Thread 1 matches GetThreadId.
  sampler->RecordStackFrames(&buffer, 1,
                             BindOnce([](int* done) { ++*done; }, &done));
  // The empty sample and |done| both happen before RecordStackFrames returns.
  EXPECT_EQ(done, 1);
  {
    AutoLock lock(lock_);
    ASSERT_EQ(record_.samples.size(), 1u);
    EXPECT_TRUE(record_.samples[0].empty());
  }
  // Without a ready thread pool there is no unwinding task to wait for.
  sampler->Stop(BindOnce([](int* done) { ++*done; }, &done));
  EXPECT_EQ(done, 2);
}

TEST(MetadataRecorderTest, ProviderSeesItemsOfItsThreadAndGlobalOnes) {
  MetadataRecorder recorder;
  // Item 1 is set for all threads and later replaced with 11; item 2 belongs to thread 7; item 3,
  // set with 5 and thread 8, is removed with the same arguments. Thread 7 therefore sees items 1
  // and 2, in that order, and thread 8 sees only item 1.
  recorder.Set(1, std::nullopt, std::nullopt, 10);
  recorder.Set(2, std::nullopt, 7, 20);
  recorder.Set(3, 5, 8, 30);
  recorder.Set(1, std::nullopt, std::nullopt, 11);  // replaces
  recorder.Remove(3, 5, 8);
  MetadataRecorder::ItemArray items;
  {
    MetadataRecorder::MetadataProvider provider(&recorder, 7);
    ASSERT_EQ(provider.GetItems(&items), 2u);
    EXPECT_EQ(items[0].name_hash, 1u);
    EXPECT_EQ(items[0].value, 11);
    EXPECT_EQ(items[1].name_hash, 2u);
  }
  MetadataRecorder::MetadataProvider other(&recorder, 8);
  EXPECT_EQ(other.GetItems(&items), 1u);
}

TEST(MetadataRecorderTest, FullRecorderReusesRemovedSlots) {
  MetadataRecorder recorder;
  // Names 1 to kMaxMetadataCount fill every slot.
  for (uint64_t i = 0; i < MetadataRecorder::kMaxMetadataCount; ++i)
    recorder.Set(i + 1, std::nullopt, std::nullopt, 0);
  recorder.Set(100, std::nullopt, std::nullopt, 0);  // no room: dropped
  // Removing item 1 frees one slot, which item 101 then takes.
  recorder.Remove(1, std::nullopt, std::nullopt);
  recorder.Set(101, std::nullopt, std::nullopt, 5);
  MetadataRecorder::ItemArray items;
  MetadataRecorder::MetadataProvider provider(&recorder, 1);
  const size_t count = provider.GetItems(&items);
  // Full again: the count equals the maximum, with 100 never stored and 1 gone.
  EXPECT_EQ(count, MetadataRecorder::kMaxMetadataCount);
  bool has_101 = false;
  for (size_t i = 0; i < count; ++i) {
    EXPECT_NE(items[i].name_hash, 100u);
    EXPECT_NE(items[i].name_hash, 1u);
    has_101 |= items[i].name_hash == 101;
  }
  EXPECT_TRUE(has_101);
}

}  // namespace
}  // namespace base
