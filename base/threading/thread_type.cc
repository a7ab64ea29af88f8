#include "base/threading/thread_type.h"

#include <algorithm>
#include <bit>
#include <optional>

#include "base/check.h"
#include "base/threading/platform_thread.h"

namespace base {

namespace internal {

// The current thread's type bookkeeping.
struct ThreadTypeState {
  std::optional<int32_t> requested;
  std::optional<int32_t> effective;
  uint32_t vote_counts[static_cast<int>(ThreadType::kMaxValue) + 1] = {};
  // Bit n set while vote_counts[n] is not zero.
  uint32_t vote_mask = 0;

  // The highest type with votes; -1 when there are none.
  int32_t HighestVote() const {
    return vote_mask ? 31 - std::countl_zero(vote_mask) : -1;
  }

  // Records |type| as effective and applies it, unless it already is.
  void Apply(int32_t type) {
    if (effective == type) return;
    effective = type;
    PlatformThread::SetCurrentThreadTypeImpl(static_cast<ThreadType>(type));
  }
};

}  // namespace internal

namespace {

thread_local internal::ThreadTypeState t_type_state;

constexpr int32_t kMaxType = static_cast<int32_t>(ThreadType::kMaxValue);

}  // namespace

void SetCurrentThreadType(ThreadType type) {
  const int32_t value = static_cast<int32_t>(type);
  CHECK(value <= kMaxType) << "thread type out of range";
  internal::ThreadTypeState& state = t_type_state;
  state.requested = value;
  state.Apply(std::max(value, std::max(state.HighestVote(), 0)));
}

ThreadType CurrentThreadType() {
  const internal::ThreadTypeState& state = t_type_state;
  return static_cast<ThreadType>(
      state.effective.value_or(static_cast<int32_t>(ThreadType::kDefault)));
}

ThreadTypeVote::ThreadTypeVote(ThreadType type)
    : type_(type), state_(&t_type_state) {
  const int32_t value = static_cast<int32_t>(type);
  // The type indexes the counters, so a negative one is refused as well.
  CHECK(value >= 0 && value <= kMaxType) << "thread type out of range";
  state_->vote_counts[value]++;
  state_->vote_mask |= 1u << value;
  int32_t effective = state_->HighestVote();
  if (state_->requested) effective = std::max(effective, *state_->requested);
  state_->Apply(effective);
}

ThreadTypeVote::ThreadTypeVote(ThreadTypeVote&& other) noexcept
    : type_(other.type_), state_(other.state_) {
  other.state_ = nullptr;
}

ThreadTypeVote::~ThreadTypeVote() {
  if (!state_) return;
  const int32_t value = static_cast<int32_t>(type_);
  if (--state_->vote_counts[value] == 0) state_->vote_mask &= ~(1u << value);
  int32_t effective;
  if (state_->vote_mask) {
    effective = state_->HighestVote();
    if (state_->requested) effective = std::max(effective, *state_->requested);
  } else if (state_->requested) {
    effective = std::max(*state_->requested, 0);
  } else {
    effective = static_cast<int32_t>(ThreadType::kDefault);
  }
  state_->Apply(effective);
}

}  // namespace base
