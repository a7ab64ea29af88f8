// A lock-free counter of operations in flight with a one-shot shutdown that
// waits for the count to reach zero. Posts racing with a queue's shutdown
// either finish before the shutdown returns or are refused.
#ifndef BASE_TASK_OPERATIONS_CONTROLLER_H_
#define BASE_TASK_OPERATIONS_CONTROLLER_H_

#include <atomic>
#include <cstdint>

#include "base/synchronization/waitable_event.h"

namespace base {

class OperationsController {
 public:
  // Ends its operation when destroyed; null when the operation was refused.
  class OperationToken {
   public:
    OperationToken() = default;
    OperationToken(const OperationToken&) = delete;
    OperationToken& operator=(const OperationToken&) = delete;
    OperationToken(OperationToken&& other) noexcept
        : controller_(other.controller_) {
      other.controller_ = nullptr;
    }
    OperationToken& operator=(OperationToken&& other) noexcept;
    ~OperationToken();

    explicit operator bool() const { return controller_ != nullptr; }

   private:
    friend class OperationsController;
    explicit OperationToken(OperationsController* controller)
        : controller_(controller) {}

    OperationsController* controller_ = nullptr;
  };

  OperationsController();
  OperationsController(const OperationsController&) = delete;
  OperationsController& operator=(const OperationsController&) = delete;
  ~OperationsController();

  // Rejecting -> accepting. True when operations were attempted (and
  // refused) before.
  bool StartAcceptingOperations();
  OperationToken TryBeginOperation();
  // Refuses every later operation and blocks until those in flight end. The
  // caller must hold no token itself. A second call does nothing.
  void ShutdownAndWaitForZeroOperations();

 private:
  static constexpr int32_t kAcceptingBit = 0x40000000;
  static constexpr uint32_t kShuttingDownBit = 0x80000000u;
  static constexpr int32_t kCountMask = 0x3FFFFFFF;

  void DecrementBy(int32_t n);

  std::atomic<uint32_t> state_{0};
  WaitableEvent shutdown_complete_;
};

}  // namespace base

#endif  // BASE_TASK_OPERATIONS_CONTROLLER_H_
