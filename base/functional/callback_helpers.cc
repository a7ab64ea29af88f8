/*
 * Keeps a closure that runs when its runner is destroyed or replaced by move assignment. It also
 * binds a closure that invalidates a weak-pointer factory's pointers before running another
 * closure. Unretained holds the factory as a raw pointer, so nothing in the binding keeps it
 * alive.
 */
#include "base/functional/callback_helpers.h"

#include <utility>

#include "base/functional/bind.h"
#include "base/memory/weak_ptr.h"

namespace base {

ScopedCallbackRunner::ScopedCallbackRunner(OnceClosure callback)
    : callback_(std::move(callback)) {}

ScopedCallbackRunner& ScopedCallbackRunner::operator=(
    ScopedCallbackRunner&& other) noexcept {
  // Without this guard, self-assignment would run the closure and then move an already emptied
  // closure onto itself.
  if (this != &other) {
    RunAndReset();
    callback_ = std::move(other.callback_);
  }
  return *this;
}

ScopedCallbackRunner::~ScopedCallbackRunner() { RunAndReset(); }

void ScopedCallbackRunner::RunAndReset() {
  if (callback_) std::move(callback_).Run();
}

namespace {

void InvalidateAllThenRun(WeakPtrFactoryBase* factory, OnceClosure callback) {
  factory->InvalidateAll();
  std::move(callback).Run();
}

}  // namespace

OnceClosure BindInvalidateAllThenRun(WeakPtrFactoryBase* factory,
                                     OnceClosure callback) {
  return BindOnce(&InvalidateAllThenRun, Unretained(factory),
                  std::move(callback));
}

}  // namespace base
