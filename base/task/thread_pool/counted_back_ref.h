// Lets an owner (the task tracker, a thread group) wait at its destruction
// until every worker and delegate that points back at it has let go.
//
// The owner holds one base reference of its own and drops it only when it
// starts waiting, so the count can reach zero only while the owner waits;
// a last reference dropped at any other time is impossible by construction.
#ifndef BASE_TASK_THREAD_POOL_COUNTED_BACK_REF_H_
#define BASE_TASK_THREAD_POOL_COUNTED_BACK_REF_H_

#include <atomic>
#include <cstdint>
#include <utility>

#include "base/check.h"
#include "base/synchronization/waitable_event.h"

namespace base {

// The owner's side: a live-reference counter and the event signaled when
// the last reference goes.
class CountedBackRefCounter {
 public:
  CountedBackRefCounter()
      : no_references_left_(WaitableEvent::ResetPolicy::kManual,
                            WaitableEvent::InitialState::kNotSignaled) {}
  CountedBackRefCounter(const CountedBackRefCounter&) = delete;
  CountedBackRefCounter& operator=(const CountedBackRefCounter&) = delete;

  void AddReference() {
    const int32_t previous = count_.fetch_add(1, std::memory_order_relaxed);
    // A reference taken after the owner stopped waiting would be lost.
    CHECK(previous > 0);
  }
  void DropReference() {
    if (count_.fetch_sub(1, std::memory_order_acq_rel) == 1) {
      CHECK(waiting_.load(std::memory_order_acquire));
      no_references_left_.Signal();
    }
  }

  // Drops the owner's base reference and waits for the others. Once only.
  void WaitForNoReferences() {
    CHECK(!waiting_.exchange(true, std::memory_order_acq_rel));
    DropReference();
    no_references_left_.Wait();
  }

  int32_t CountForTesting() const { return count_.load(); }

 private:
  // Starts at 1: the owner's base reference.
  std::atomic<int32_t> count_{1};
  std::atomic<bool> waiting_{false};
  WaitableEvent no_references_left_;
};

// A raw pointer to |T| that counts as a live reference while it exists.
template <typename T>
class CountedBackRef {
 public:
  CountedBackRef() = default;
  CountedBackRef(T* owner, CountedBackRefCounter* counter)
      : owner_(owner), counter_(counter) {
    if (counter_ != nullptr) counter_->AddReference();
  }
  CountedBackRef(const CountedBackRef& other)
      : CountedBackRef(other.owner_, other.counter_) {}
  CountedBackRef& operator=(const CountedBackRef& other) {
    if (this != &other) {
      CountedBackRef copy(other);
      Swap(copy);
    }
    return *this;
  }
  ~CountedBackRef() {
    if (counter_ != nullptr) counter_->DropReference();
  }

  T* get() const { return owner_; }
  T* operator->() const { return owner_; }
  explicit operator bool() const { return owner_ != nullptr; }

 private:
  void Swap(CountedBackRef& other) {
    std::swap(owner_, other.owner_);
    std::swap(counter_, other.counter_);
  }

  T* owner_ = nullptr;
  CountedBackRefCounter* counter_ = nullptr;
};

}  // namespace base

#endif  // BASE_TASK_THREAD_POOL_COUNTED_BACK_REF_H_
