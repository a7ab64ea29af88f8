/*
 * Implements StackSampler and the state it shares with unwinding tasks. Initialize fills the
 * unwinder list and, if a thread pool exists, posts an empty task whose reply marks the pool
 * ready. RecordStackFrames makes one capture state per unwinder and copies the stack while an
 * observer feeds the unwinders and the builder. It then walks the copy at once, or clones it and
 * walks it on the pool sequence, replying to the sampling thread. The reference-counted shared
 * state keeps the builder and unwinders alive for posted walks, and Stop queues a reply behind
 * them.
 */
#include "base/profiler/stack_sampler.h"

#include <iterator>

#include "base/functional/bind.h"
#include "base/location.h"
#include "base/profiler/metadata_recorder.h"
#include "base/profiler/module_cache.h"
#include "base/task/sequenced_task_runner.h"
#include "base/task/thread_pool.h"

namespace base {

namespace {

// Tells the unwinders and the profile builder, while the thread is stopped,
// that the stack is being copied.
class SamplerCopyObserver : public StackCopyObserver {
 public:
  SamplerCopyObserver(const std::vector<UnwinderCapture>* unwinders,
                      ProfileBuilder* profile_builder,
                      const MetadataRecorder::MetadataProvider* provider)
      : unwinders_(unwinders), profile_builder_(profile_builder),
        provider_(provider) {}

  // Each unwinder gets its own capture state, the one later passed to RefreshModules and TryUnwind
  // for it; the builder then reads metadata once.
  void OnStackCopy() override {
    for (const UnwinderCapture& capture : *unwinders_)
      capture.first->OnStackCaptured(capture.second.get());
    profile_builder_->RecordMetadata(*provider_);
  }

 private:
  // None owned: each points at a local of RecordStackFrames that outlives the observer.
  const std::vector<UnwinderCapture>* const unwinders_;
  ProfileBuilder* const profile_builder_;
  const MetadataRecorder::MetadataProvider* const provider_;
};

// Runs its callback when the last reference goes.
class DoneHolder : public RefCountedThreadSafe<DoneHolder> {
 public:
  explicit DoneHolder(OnceClosure done) : done_(std::move(done)) {}

 private:
  friend struct DefaultRefCountedThreadSafeTraits<DoneHolder>;
  // Runs on whichever thread releases the last reference, so |done| runs once whether or not the
  // reply ever runs.
  ~DoneHolder() { std::move(done_).Run(); }

  OnceClosure done_;
};

}  // namespace

// Owns the builder; the module cache is borrowed and must outlive every reference, including those
// held by posted walks.
UnwindSharedState::UnwindSharedState(
    std::unique_ptr<ProfileBuilder> profile_builder, ModuleCache* module_cache)
    : profile_builder_(std::move(profile_builder)),
      module_cache_(module_cache) {}

UnwindSharedState::~UnwindSharedState() {
  unwinders_.clear();
  profile_builder_.reset();
}

StackSampler::StackSampler(
    std::unique_ptr<SuspendThreadStackCopier> stack_copier,
    UnwindersFactory core_unwinders_factory, ModuleCache* module_cache,
    std::unique_ptr<ProfileBuilder> profile_builder,
    RepeatingClosure record_sample_callback,
    StackSamplerTestDelegate* test_delegate)
    : stack_copier_(std::move(stack_copier)),
      core_unwinders_factory_(std::move(core_unwinders_factory)),
      record_sample_callback_(std::move(record_sample_callback)),
      test_delegate_(test_delegate),
      shared_state_(MakeRefCounted<UnwindSharedState>(
          std::move(profile_builder), module_cache)) {}

StackSampler::~StackSampler() = default;

void StackSampler::Initialize() {
  was_initialized_ = true;
  std::vector<std::unique_ptr<StackUnwinder>>& unwinders =
      shared_state_->unwinders();
  // A factory returning [A, B] leaves the list [B, A], so WalkStack asks B first; the OnceCallback
  // is moved out, so it runs at most once.
  if (core_unwinders_factory_) {
    std::vector<std::unique_ptr<StackUnwinder>> core =
        std::move(core_unwinders_factory_).Run();
    // The factory's last unwinder is tried first.
    unwinders.insert(unwinders.end(), std::make_move_iterator(core.rbegin()),
                     std::make_move_iterator(core.rend()));
  }
  for (const std::unique_ptr<StackUnwinder>& unwinder : unwinders)
    unwinder->Initialize(shared_state_->module_cache());

  // Without a thread pool every sample is unwound on this thread.
  if (!ThreadPool::GetInstance()) return;
  unwinding_runner_ = ThreadPool::CreateSequencedTaskRunner(PoolTaskTraits());
  // The empty task proves the pool runs tasks; its reply, back on this thread, sets
  // thread_pool_ready_ and is dropped through the weak pointer if the sampler is gone. Samples
  // taken before it arrives are walked inline.
  unwinding_runner_->PostTaskAndReply(
      Location::Current("Initialize"), BindOnce([] {}),
      BindOnce(&StackSampler::OnThreadPoolReady, weak_factory_.MakeWeakPtr()));
}

void StackSampler::RecordStackFrames(StackBuffer* stack_buffer,
                                     PlatformThreadId thread_id,
                                     OnceClosure done) {
  if (record_sample_callback_) record_sample_callback_.Run();

  // One capture state per unwinder, in list order, so the walk's priority matches the shared list.
  std::vector<UnwinderCapture> unwinders;
  unwinders.reserve(shared_state_->unwinders().size());
  for (const std::unique_ptr<StackUnwinder>& unwinder :
       shared_state_->unwinders()) {
    unwinders.emplace_back(unwinder.get(), unwinder->CreateCaptureState());
  }

  RegisterContext thread_context;
  uintptr_t stack_top = 0;
  TimeTicks timestamp;
  bool copied = false;
  {
    // The read lock is held from before the suspension until after it.
    MetadataRecorder::MetadataProvider provider(MetadataRecorder::Get(),
                                                thread_id);
    SamplerCopyObserver observer(&unwinders, profile_builder(), &provider);
    // On success CopyStack fills the buffer, stack_top, timestamp and context; the provider and
    // observer end with this scope.
    copied = stack_copier_->CopyStack(stack_buffer, &stack_top, &timestamp,
                                      &thread_context, &observer);
  }
  if (!copied) {
    // A failed copy still yields one sample, with no frames; the timestamp falls back to now when
    // the copy never set it.
    profile_builder()->OnSampleCompleted(
        {}, timestamp.is_null() ? TimeTicks::Now() : timestamp);
    std::move(done).Run();
    return;
  }

  // Done after CopyStack returns, not in OnStackCopy, so module work happens outside the stopped
  // window.
  for (const UnwinderCapture& capture : unwinders)
    capture.first->RefreshModules(capture.second.get());
  if (test_delegate_) test_delegate_->OnPreStackWalk();

  if (thread_pool_ready_) {
    // The caller's buffer is reused for the next sample, so the posted walk gets its own clone;
    // stack_top and the context are passed for CloneStack to update.
    std::shared_ptr<StackBuffer> clone =
        stack_copier_->CloneStack(*stack_buffer, &stack_top, &thread_context);
    // The task writes the frames and the reply moves them out; the shared pointer keeps them alive
    // across both.
    auto frames = std::make_shared<std::vector<SampleFrame>>();
    auto unwinders_held =
        std::make_shared<std::vector<UnwinderCapture>>(std::move(unwinders));
    // Keeps the unwinders the captures point at, and the builder, alive for the walk even if the
    // sampler is destroyed meanwhile.
    scoped_refptr<UnwindSharedState> shared_state = shared_state_;
    unwinding_runner_->PostTaskAndReply(
        Location::Current("RecordStackFrames"),
        BindOnce(
            [](std::shared_ptr<std::vector<SampleFrame>> frames,
               RegisterContext thread_context, uintptr_t stack_top,
               std::shared_ptr<std::vector<UnwinderCapture>> unwinders,
               std::shared_ptr<StackBuffer> clone,
               scoped_refptr<UnwindSharedState> shared_state) {
              *frames = WalkStack(shared_state->module_cache(), &thread_context,
                                  stack_top, std::move(*unwinders));
              // The walk no longer needs its copy or the shared state.
              clone.reset();
              // Captures go before this task's reference, so no capture state outlives its
              // unwinder.
              unwinders->clear();
              shared_state.reset();
            },
            frames, thread_context, stack_top, std::move(unwinders_held),
            std::move(clone), std::move(shared_state)),
        BindOnce(
            [](WeakPtr<StackSampler> sampler, TimeTicks timestamp,
               OnceClosure done,
               std::shared_ptr<std::vector<SampleFrame>> frames) {
              // With the sampler gone, the frames and |done| are dropped without running it.
              if (!sampler) return;
              sampler->OnWalkDone(timestamp, std::move(done),
                                  std::move(*frames));
            },
            weak_factory_.MakeWeakPtr(), timestamp, std::move(done), frames));
    return;
  }

  std::vector<SampleFrame> frames =
      WalkStack(shared_state_->module_cache(), &thread_context, stack_top,
                std::move(unwinders));
  OnWalkDone(timestamp, std::move(done), std::move(frames));
}

void StackSampler::OnWalkDone(TimeTicks timestamp, OnceClosure done,
                              std::vector<SampleFrame> frames) {
  profile_builder()->OnSampleCompleted(std::move(frames), timestamp);
  std::move(done).Run();
}

// If the pool never became ready nothing was posted, since every walk ran inline. Otherwise the
// empty task queues behind every earlier walk on the sequence, and the reply follows it.
void StackSampler::Stop(OnceClosure done) {
  if (!thread_pool_ready_) {
    std::move(done).Run();
    return;
  }
  // Whether the reply runs or the post is refused, the last reference to
  // the holder runs |done|.
  auto holder = MakeRefCounted<DoneHolder>(std::move(done));
  unwinding_runner_->PostTaskAndReply(
      Location::Current("Stop"), BindOnce([] {}),
      BindOnce([](scoped_refptr<DoneHolder>) {}, std::move(holder)));
}

std::vector<SampleFrame>
StackSampler::WalkStack(ModuleCache* module_cache,
                        RegisterContext* thread_context, uintptr_t stack_top,
                        std::vector<UnwinderCapture> unwinders) {
  std::vector<SampleFrame> stack;
  stack.reserve(128);
  // The first frame is the stopped instruction pointer, with its module made and cached on first
  // sight.
  stack.emplace_back(thread_context->Rip,
                     module_cache->GetModuleForAddress(thread_context->Rip));
  for (;;) {
    UnwinderCapture* chosen = nullptr;
    // The first unwinder in list order that accepts the newest frame wins.
    for (UnwinderCapture& capture : unwinders) {
      if (capture.first->CanUnwindFrom(stack.back())) {
        chosen = &capture;
        break;
      }
    }
    if (!chosen) break;
    const size_t before = stack.size();
    const UnwindResult result = chosen->first->TryUnwind(
        chosen->second.get(), thread_context, stack_top, &stack);
    // Only an unrecognized frame that added frames continues; any other result, or a call that
    // added nothing, ends the walk. Example: Rip 0x10, one unwinder adds 0x20 and answers
    // unrecognized, another takes 0x20, adds 0x30 and completes: frames 0x10, 0x20, 0x30.
    if (result != UnwindResult::kUnrecognizedFrame || stack.size() <= before)
      break;
  }
  return stack;
}

}  // namespace base
