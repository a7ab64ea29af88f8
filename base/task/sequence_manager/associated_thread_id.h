// The thread a sequence manager and its queues belong to, shared by all of
// them; it also records a thread that runs a task of the sequence
// synchronously on the owner's behalf.
#ifndef BASE_TASK_SEQUENCE_MANAGER_ASSOCIATED_THREAD_ID_H_
#define BASE_TASK_SEQUENCE_MANAGER_ASSOCIATED_THREAD_ID_H_

#include <atomic>

#include "base/memory/ref_counted.h"
#include "base/memory/scoped_refptr.h"
#include "base/sequence_token.h"
#include "base/threading/platform_thread.h"

namespace base::sequence_manager::internal {

class AssociatedThreadId : public RefCountedThreadSafe<AssociatedThreadId> {
 public:
  static scoped_refptr<AssociatedThreadId> CreateUnbound();
  static scoped_refptr<AssociatedThreadId> CreateBound();

  AssociatedThreadId(const AssociatedThreadId&) = delete;
  AssociatedThreadId& operator=(const AssociatedThreadId&) = delete;

  void BindToCurrentThread();
  bool IsBound() const {
    return thread_id_.load(std::memory_order_acquire) != 0;
  }
  // Traps when called on the bound thread while another thread runs a task
  // of this sequence.
  bool IsBoundToCurrentThread() const;
  // Traps when another thread runs a task of this sequence now. Asked
  // several times per task: the usual answer (no task of the sequence runs
  // synchronously anywhere) is one load, without asking for the thread id.
  void AssertInSequenceWithCurrentThread() const {
    const PlatformThreadId running =
        in_sequence_thread_id_.load(std::memory_order_acquire);
    if (running != 0) CheckRunningOnCurrentThread(running);
  }
  void StartInSequenceWithCurrentThread();
  void StopInSequenceWithCurrentThread();

  PlatformThreadId thread_id() const {
    return thread_id_.load(std::memory_order_acquire);
  }
  SequenceToken sequence_token() const {
    return sequence_token_.load(std::memory_order_acquire);
  }

 private:
  friend class RefCountedThreadSafe<AssociatedThreadId>;
  friend struct DefaultRefCountedThreadSafeTraits<AssociatedThreadId>;
  AssociatedThreadId() = default;
  ~AssociatedThreadId() = default;

  std::atomic<PlatformThreadId> thread_id_{0};
  std::atomic<PlatformThreadId> in_sequence_thread_id_{0};

  static void CheckRunningOnCurrentThread(PlatformThreadId running);
  std::atomic<SequenceToken> sequence_token_{SequenceToken()};
};

}  // namespace base::sequence_manager::internal

#endif  // BASE_TASK_SEQUENCE_MANAGER_ASSOCIATED_THREAD_ID_H_
