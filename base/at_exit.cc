#include "base/at_exit.h"

#include <utility>

#include "base/check.h"
#include "base/functional/bind.h"

namespace base {

namespace {

// The manager that callbacks go to; the newest one that still exists.
AtExitManager* g_top_manager = nullptr;

}  // namespace

AtExitManager::AtExitManager() : next_manager_(g_top_manager) {
  g_top_manager = this;
}

AtExitManager::~AtExitManager() {
  if (!g_top_manager) ImmediateCrash();
  ProcessCallbacksNow();
  g_top_manager = next_manager_;
  // Whatever the callbacks registered goes away with |stack_|, unrun.
}

// static
void AtExitManager::RegisterCallback(AtExitCallbackType function,
                                     void* argument) {
  RegisterTask(BindOnce(function, argument));
}

// static
void AtExitManager::RegisterTask(OnceClosure task) {
  if (!g_top_manager) ImmediateCrash();
  AutoLock lock(g_top_manager->lock_);
  g_top_manager->stack_.push_back(std::move(task));
}

// static
void AtExitManager::ProcessCallbacksNow() {
  if (!g_top_manager) ImmediateCrash();
  // Take the stack out and run it without the lock, so that a callback may
  // register another one.
  CircularDeque<OnceClosure> tasks;
  {
    AutoLock lock(g_top_manager->lock_);
    tasks.swap(g_top_manager->stack_);
  }
  while (!tasks.empty()) {
    std::move(tasks.back()).Run();
    tasks.pop_back();
  }
}

}  // namespace base
