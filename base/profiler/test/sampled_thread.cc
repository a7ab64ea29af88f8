#include "base/profiler/test/sampled_thread.h"

#include <unistd.h>

#include <sstream>

#include "base/check.h"
#include "base/debug/stack_trace.h"
#include "base/profiler/suspendable_thread_delegate.h"
#include "win32/kernel32/handles.h"
#include "win32/kernel32/synch.h"
#include "win32/kernel32/threads.h"

namespace base {

namespace {

// Pauses between two reads of the stop flag: enough that the thread spends
// nearly all its time in the loop below rather than in the read.
constexpr int kPausesPerRead = 2000;

}  // namespace

// Outside any anonymous namespace, so that their symbols read plainly.
//
// The chain's innermost frame waits by spinning here, calling nothing that
// a sanitizer's runtime intercepts (such as a sleep): a thread caught in
// such a call is in code that keeps no frame pointer, and a frame-pointer
// walk would end there. ThreadSanitizer holds an asynchronous signal back
// until the thread next enters its runtime, here the read of the flag, and
// then hands the handler the registers of the moment the signal arrived:
// those of this loop, barring the rare signal that lands within the read.
//
// It keeps a frame of its own: g++ gives a function that uses no stack no
// frame even with frame pointers on, and a walk from a sample taken in such
// a function skips its caller (the frame-pointer register still names the
// caller's frame, whose return address leads past it).
[[gnu::noinline]] void SampledChainLevel3(const std::atomic<bool>* stop,
                                          std::atomic<bool>* in_chain) {
  [[maybe_unused]] volatile char frame[16];
  frame[0] = 0;
  in_chain->store(true);
  while (!stop->load(std::memory_order_acquire)) {
    for (int i = 0; i < kPausesPerRead; ++i) __builtin_ia32_pause();
  }
  asm volatile("" ::: "memory");
}

[[gnu::noinline]] void SampledChainLevel2(const std::atomic<bool>* stop,
                                          std::atomic<bool>* in_chain) {
  SampledChainLevel3(stop, in_chain);
  asm volatile("" ::: "memory");
}

[[gnu::noinline]] void SampledChainLevel1(const std::atomic<bool>* stop,
                                          std::atomic<bool>* in_chain) {
  SampledChainLevel2(stop, in_chain);
  asm volatile("" ::: "memory");
}

const char* const SampledThread::kChainFunctionNames[3] = {
    "SampledChainLevel1", "SampledChainLevel2", "SampledChainLevel3"};

SampledThread::SampledThread() {
  thread_ = win32::CreateThread(nullptr, 0, &SampledThread::ThreadMain, this, 0,
                                &thread_id_);
  CHECK(thread_);
  while (!in_chain_.load()) usleep(100);
}

SampledThread::~SampledThread() {
  stop_ = true;
  win32::WaitForSingleObject(thread_, win32::INFINITE);
  win32::CloseHandle(thread_);
}

win32::DWORD SampledThread::ThreadMain(void* parameter) {
  auto* self = static_cast<SampledThread*>(parameter);
  SampledChainLevel1(&self->stop_, &self->in_chain_);
  return 0;
}

std::unique_ptr<SuspendThreadStackCopier> SampledThread::CreateCopier() const {
  win32::HANDLE handle = nullptr;
  CHECK(win32::DuplicateHandle(win32::GetCurrentProcess(), thread_,
                               win32::GetCurrentProcess(), &handle, 0,
                               win32::FALSE, win32::DUPLICATE_SAME_ACCESS));
  return std::make_unique<SuspendThreadStackCopier>(
      std::make_unique<SuspendableThreadDelegateWin>(handle));
}

bool FramePointerUnwinder::CanUnwindFrom(const SampleFrame&) const {
  return true;
}

UnwindResult FramePointerUnwinder::TryUnwind(UnwinderCaptureState*,
                                             RegisterContext* thread_context,
                                             uintptr_t stack_top,
                                             std::vector<SampleFrame>* stack) {
  // The registers and saved frame pointers already point into the copy.
  uintptr_t frame = thread_context->Rbp;
  const uintptr_t bottom = thread_context->Rsp;
  while (frame >= bottom && frame % sizeof(uintptr_t) == 0 &&
         frame + 2 * sizeof(uintptr_t) <= stack_top) {
    const auto* words = reinterpret_cast<const uintptr_t*>(frame);
    const uintptr_t return_address = words[1];
    if (return_address == 0) break;
    stack->emplace_back(return_address,
                        module_cache()->GetModuleForAddress(return_address));
    if (words[0] <= frame) break;
    frame = words[0];
  }
  return UnwindResult::kCompleted;
}

RecordingProfileBuilder::RecordingProfileBuilder(ModuleCache* module_cache,
                                                 Lock* lock, Record* record,
                                                 WaitableEvent* completed)
    : module_cache_(module_cache), lock_(lock), record_(record),
      completed_(completed) {}

void RecordingProfileBuilder::AddProfileMetadata(
    const MetadataRecorder::Item& item) {
  AutoLock lock(*lock_);
  record_->metadata.push_back(item);
}

void RecordingProfileBuilder::OnSampleCompleted(std::vector<SampleFrame> frames,
                                                TimeTicks) {
  AutoLock lock(*lock_);
  record_->samples.push_back(std::move(frames));
  record_->delivery_threads.insert(PlatformThread::CurrentId());
}

void RecordingProfileBuilder::OnProfileCompleted(TimeDelta profile_duration,
                                                 TimeDelta sampling_period) {
  {
    AutoLock lock(*lock_);
    ++record_->completions;
    record_->duration = profile_duration;
    record_->interval = sampling_period;
  }
  if (completed_) completed_->Signal();
}

std::string SymbolizeFrames(const std::vector<SampleFrame>& frames) {
  std::vector<const void*> addresses;
  for (const SampleFrame& frame : frames)
    addresses.push_back(
        reinterpret_cast<const void*>(frame.instruction_pointer));
  std::ostringstream out;
  debug::WriteSymbolizedTrace(addresses.data(), addresses.size(), out, "");
  return out.str();
}

}  // namespace base
