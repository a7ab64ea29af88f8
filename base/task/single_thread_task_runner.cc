/*
 * Keeps a per-thread stack of default single-thread runner handles and one process-wide
 * main-thread runner handle. Each single-thread handle also holds a ScopedDefaultSequencedRunner
 * for the same runner, built with Unchecked. As a result, installing a thread's default
 * single-thread runner also makes it the thread's default sequenced runner.
 */
#include "base/task/single_thread_task_runner.h"

#include <utility>

#include "base/check.h"

namespace base {

namespace {

thread_local ScopedDefaultSingleThreadRunner* g_current_single_thread = nullptr;
// Written only while the main thread's controller is set up or torn down.
MainThreadDefaultRunner* g_main_thread = nullptr;

}  // namespace

bool SingleThreadTaskRunner::HasThreadDefault() {
  return g_current_single_thread != nullptr && g_current_single_thread->runner_;
}

const scoped_refptr<SingleThreadTaskRunner>&
SingleThreadTaskRunner::GetThreadDefault() {
  CHECK(HasThreadDefault()) << "The thread has no default single-thread runner";
  return g_current_single_thread->runner_;
}

ScopedDefaultSingleThreadRunner::ScopedDefaultSingleThreadRunner(
    scoped_refptr<SingleThreadTaskRunner> runner)
    : ScopedDefaultSingleThreadRunner(Override(), std::move(runner)) {
  CHECK(previous_ == nullptr || !previous_->runner_)
      << "The thread already has a default single-thread runner";
}

ScopedDefaultSingleThreadRunner::ScopedDefaultSingleThreadRunner(
    Override, scoped_refptr<SingleThreadTaskRunner> runner)
    : runner_(std::move(runner)), previous_(g_current_single_thread),
      sequenced_(ScopedDefaultSequencedRunner::Unchecked(), runner_) {
  g_current_single_thread = this;
}

ScopedDefaultSingleThreadRunner::~ScopedDefaultSingleThreadRunner() {
  // sequenced_ is destroyed after this body runs, so the two stacks unwind together in reverse
  // order.
  CHECK(g_current_single_thread == this);
  g_current_single_thread = previous_;
}

MainThreadDefaultRunner::MainThreadDefaultRunner(
    scoped_refptr<SingleThreadTaskRunner> runner)
    : runner_(std::move(runner)), previous_(g_main_thread) {
  g_main_thread = this;
  // g_main_thread is set before the check, so a second handle stops the process after the pointer
  // has already moved.
  CHECK(previous_ == nullptr) << "A main-thread runner is already installed";
}

MainThreadDefaultRunner::~MainThreadDefaultRunner() {
  // previous_ is null whenever the constructor's check passed, so this clears the global.
  g_main_thread = previous_;
  previous_ = nullptr;
}

bool MainThreadDefaultRunner::IsSet() { return g_main_thread != nullptr; }

const scoped_refptr<SingleThreadTaskRunner>& MainThreadDefaultRunner::Get() {
  CHECK(g_main_thread != nullptr) << "No main-thread runner is installed";
  return g_main_thread->runner_;
}

}  // namespace base
