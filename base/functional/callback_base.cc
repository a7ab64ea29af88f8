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
  if (state->ref_count.fetch_sub(1) == 1) BindState::Destroy(state);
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
