// A single-sequence list of observers that may be added and removed while
// the list is being iterated, also by the observer being notified.
//
//   ObserverList<Listener> listeners_;
//   for (Listener& listener : listeners_) listener.OnEvent();
//
// Removal during an iteration leaves a null entry, so running iterations
// keep their places; the outermost iteration compacts the list when it ends.
// Iterations do not nest: a second live iteration of one list is reported
// (and then proceeds).
#ifndef BASE_OBSERVER_LIST_H_
#define BASE_OBSERVER_LIST_H_

#include <cstddef>
#include <cstdint>
#include <vector>

#include "base/containers/linked_list.h"

namespace base {

enum class ObserverListPolicy : int32_t {
  // An iteration also visits observers added while it runs.
  kAllObservers = 0,
  // An iteration visits only the observers present when it began.
  kExistingOnly = 1,
};

// The untyped list behind ObserverList<T>.
class ObserverListBase {
 public:
  // Walks the list; being a LinkNode lets the list find its live iterators.
  class Iterator : public LinkNode {
   public:
    explicit Iterator(ObserverListBase* list);
    Iterator(const Iterator&) = delete;
    Iterator& operator=(const Iterator&) = delete;
    ~Iterator();

    // The observer at the current position, or null at the end.
    void* GetCurrent() const;
    void Advance();

   private:
    friend class ObserverListBase;

    // Moves past removed (null) entries.
    void SkipRemoved();
    size_t EndIndex() const;

    ObserverListBase* list_;
    size_t index_ = 0;
    size_t max_index_;
  };

  ObserverListBase(const ObserverListBase&) = delete;
  ObserverListBase& operator=(const ObserverListBase&) = delete;

  bool empty() const { return live_observers_ == 0; }
  // Removes every observer (nulls them while an iteration runs).
  void Clear();

 protected:
  explicit ObserverListBase(ObserverListPolicy policy) : policy_(policy) {}
  ~ObserverListBase();

  void AddObserverImpl(void* observer);
  void RemoveObserverImpl(const void* observer);
  bool HasObserverImpl(const void* observer) const;

 private:
  std::vector<void*> observers_;
  LinkedList live_iterators_;
  int64_t live_observers_ = 0;
  ObserverListPolicy policy_;
};

template <typename ObserverType>
class ObserverList : public ObserverListBase {
 public:
  class Iter {
   public:
    explicit Iter(ObserverList* list) : it_(list) {}
    Iter(const Iter&) = delete;
    Iter& operator=(const Iter&) = delete;

    ObserverType& operator*() const {
      return *static_cast<ObserverType*>(it_.GetCurrent());
    }
    ObserverType* operator->() const {
      return static_cast<ObserverType*>(it_.GetCurrent());
    }
    Iter& operator++() {
      it_.Advance();
      return *this;
    }
    struct End {};
    bool operator!=(End) const { return it_.GetCurrent() != nullptr; }

   private:
    Iterator it_;
  };

  explicit ObserverList(
      ObserverListPolicy policy = ObserverListPolicy::kAllObservers)
      : ObserverListBase(policy) {}

  // Adding an observer twice is reported and ignored.
  void AddObserver(ObserverType* observer) { AddObserverImpl(observer); }
  void RemoveObserver(const ObserverType* observer) {
    RemoveObserverImpl(observer);
  }
  bool HasObserver(const ObserverType* observer) const {
    return HasObserverImpl(observer);
  }

  Iter begin() { return Iter(this); }
  typename Iter::End end() { return {}; }
};

}  // namespace base

#endif  // BASE_OBSERVER_LIST_H_
