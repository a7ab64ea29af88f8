#include "base/functional/callback_base.h"

#include <limits>
#include <utility>

#include "base/check.h"
#include "base/functional/callback.h"

namespace base {

namespace {

void AddRef(BindState* state) {
  const int32_t before = state->ref_count.fetch_add(1);
  CHECK(before >= 1 && before != std::numeric_limits<int32_t>::max());
}

}  // namespace

bool BindState::DefaultQueryCancellation(const BindState*,
                                         CancellationQueryMode mode) {
  return mode != CancellationQueryMode::kIsCancelled;
}

Callback::Callback(const Callback& other) : state_(other.state_) {
  if (state_) AddRef(state_);
}

Callback& Callback::operator=(const Callback& other) {
  if (other.state_) AddRef(other.state_);
  Release(std::exchange(state_, other.state_));
  return *this;
}

Callback::Callback(Callback&& other) noexcept
    : state_(std::exchange(other.state_, nullptr)) {}

Callback& Callback::operator=(Callback&& other) noexcept {
  if (this != &other)
    Release(std::exchange(state_, std::exchange(other.state_, nullptr)));
  return *this;
}

void Callback::Reset() { Release(Take()); }

bool Callback::IsCancelled() const {
  CHECK(state_);
  return state_->query_cancellation(state_,
                                    CancellationQueryMode::kIsCancelled);
}

bool Callback::MaybeValid() const {
  CHECK(state_);
  return state_->query_cancellation(state_, CancellationQueryMode::kMaybeValid);
}

void Callback::Release(BindState* state) {
  if (state == nullptr) return;
  // A count of one is this holder's own reference: nobody else can add one
  // any more, so the count drops to zero without a locked instruction. The
  // acquire load orders the destruction after every earlier holder's
  // release.
  if (state->ref_count.load(std::memory_order_acquire) == 1) {
    state->ref_count.store(0, std::memory_order_relaxed);
    BindState::Destroy(state);
    return;
  }
  if (state->ref_count.fetch_sub(1, std::memory_order_acq_rel) == 1)
    BindState::Destroy(state);
}

namespace internal {

void CheckRunnable(const BindState* state) {
  CHECK(state) << "Running a null callback";
}

ScopedStateRelease::ScopedStateRelease(BindState* state) : state_(state) {
  CheckRunnable(state);
}

ScopedStateRelease::~ScopedStateRelease() { Callback::Release(state_); }

}  // namespace internal
}  // namespace base
