/*
 * Records, in atomics any thread may read, the thread and sequence token a sequence is bound to.
 * It also records the one thread (or 0) running a task of the sequence synchronously. Start and
 * Stop must pair on the same thread. The checks trap when a thread touches the sequence while a
 * different thread holds it.
 */
#include "base/task/sequence_manager/associated_thread_id.h"

#include "base/check.h"

namespace base::sequence_manager::internal {

scoped_refptr<AssociatedThreadId> AssociatedThreadId::CreateUnbound() {
  return WrapRefCounted(new AssociatedThreadId());
}

scoped_refptr<AssociatedThreadId> AssociatedThreadId::CreateBound() {
  scoped_refptr<AssociatedThreadId> id = CreateUnbound();
  id->BindToCurrentThread();
  return id;
}

void AssociatedThreadId::BindToCurrentThread() {
  // Stored before the thread id with release order, so a reader that sees the id through an
  // acquire load also sees the token.
  sequence_token_.store(SequenceToken::GetForCurrentThread(),
                        std::memory_order_release);
  thread_id_.store(PlatformThread::CurrentId(), std::memory_order_release);
}

bool AssociatedThreadId::IsBoundToCurrentThread() const {
  const PlatformThreadId current = PlatformThread::CurrentId();
  const bool bound_here = thread_id_.load(std::memory_order_acquire) == current;
  if (bound_here) {
    CHECK(in_sequence_thread_id_.load(std::memory_order_acquire) == 0)
        << "The bound thread acted while a task of its sequence ran "
           "synchronously on another thread";
  }
  return bound_here;
}

void AssociatedThreadId::CheckRunningOnCurrentThread(
    PlatformThreadId running) {
  CHECK(running == PlatformThread::CurrentId())
      << "The sequence's state was touched while another thread runs it";
}

void AssociatedThreadId::StartInSequenceWithCurrentThread() {
  // The exchange only succeeds from 0, so a second synchronous runner fails it and traps.
  PlatformThreadId expected = 0;
  CHECK(in_sequence_thread_id_.compare_exchange_strong(
      expected, PlatformThread::CurrentId(), std::memory_order_acq_rel))
      << "A task of the sequence already runs synchronously";
}

void AssociatedThreadId::StopInSequenceWithCurrentThread() {
  PlatformThreadId expected = PlatformThread::CurrentId();
  CHECK(in_sequence_thread_id_.compare_exchange_strong(
      expected, 0, std::memory_order_acq_rel))
      << "The thread did not run the sequence synchronously";
}

}  // namespace base::sequence_manager::internal
