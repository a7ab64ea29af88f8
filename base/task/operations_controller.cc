/*
 * Packs a shutdown bit, an accepting bit and a 30-bit count of begun attempts into one atomic
 * word. TryBeginOperation always adds one first and then looks at which flags it raced with. An
 * accepted attempt's token takes its one back when destroyed or move-assigned. Shutdown sets its
 * bit and, when operations may be live, waits on an event that DecrementBy signals once the count
 * it removes reaches zero.
 */
#include "base/task/operations_controller.h"

#include <utility>

#include "base/location.h"

namespace base {

OperationsController::OperationToken&
OperationsController::OperationToken::operator=(
    OperationToken&& other) noexcept {
  if (this != &other) {
    // The token already held ends its own operation before taking over the other's.
    if (controller_ != nullptr) controller_->DecrementBy(1);
    controller_ = std::exchange(other.controller_, nullptr);
  }
  return *this;
}

OperationsController::OperationToken::~OperationToken() {
  if (controller_ != nullptr) controller_->DecrementBy(1);
}

OperationsController::OperationsController()
    : shutdown_complete_(WaitableEvent::ResetPolicy::kManual,
                         WaitableEvent::InitialState::kNotSignaled) {}

OperationsController::~OperationsController() = default;

bool OperationsController::StartAcceptingOperations() {
  uint32_t prior = state_.load(std::memory_order_relaxed);
  while (!state_.compare_exchange_weak(prior, prior | kAcceptingBit,
                                       std::memory_order_acq_rel)) {
  }
  const int32_t refused = static_cast<int32_t>(prior & kCountMask);
  // The refused attempts left their increments behind; take them back.
  if (refused != 0) DecrementBy(refused);
  return refused != 0;
}

OperationsController::OperationToken OperationsController::TryBeginOperation() {
  const uint32_t prior = state_.fetch_add(1, std::memory_order_acq_rel);
  if ((prior & kShuttingDownBit) != 0) {
    DecrementBy(1);
    return OperationToken();
  }
  // Refused before accepting starts. The increment stays until StartAcceptingOperations or
  // shutdown removes it.
  if ((prior & kAcceptingBit) == 0) return OperationToken();
  return OperationToken(this);
}

void OperationsController::DecrementBy(int32_t n) {
  const uint32_t prior =
      state_.fetch_sub(static_cast<uint32_t>(n), std::memory_order_acq_rel);
  // E.g. two tokens are out at shutdown. The first release sees count 2 and does not signal; the
  // second sees 1 and signals.
  if ((prior & kShuttingDownBit) != 0 &&
      static_cast<int32_t>(prior & kCountMask) == n) {
    shutdown_complete_.Signal();
  }
}

void OperationsController::ShutdownAndWaitForZeroOperations() {
  uint32_t prior = state_.load(std::memory_order_relaxed);
  while (!state_.compare_exchange_weak(prior, prior | kShuttingDownBit,
                                       std::memory_order_acq_rel)) {
  }
  if ((prior & kShuttingDownBit) != 0) return;
  const int32_t count = static_cast<int32_t>(prior & kCountMask);
  if ((prior & kAcceptingBit) != 0) {
    if (count != 0) shutdown_complete_.Wait(FROM_HERE);
  } else if (count != 0) {
    DecrementBy(count);
  }
}

}  // namespace base
