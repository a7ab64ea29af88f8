// A binary min-heap whose elements know their own position, so that an
// element can be removed or re-keyed from outside in logarithmic time.
//
// An element type E provides:
//   bool operator>(const E&) const;      // strict greater-than
//   void SetHeapIndex(size_t index);     // record the position somewhere
//   void ClearHeapIndex();               // record "in no heap"
// The recorded index lives outside the array (in the object the element
// stands for), which is what lets callers find an element without a search.
#ifndef BASE_TASK_INTRUSIVE_HEAP_H_
#define BASE_TASK_INTRUSIVE_HEAP_H_

#include <cstddef>
#include <limits>
#include <utility>
#include <vector>

#include "base/check.h"

namespace base {

// The heap index of an element that is in no heap.
inline constexpr size_t kInvalidHeapIndex = std::numeric_limits<size_t>::max();

template <typename E>
class IntrusiveHeap {
 public:
  IntrusiveHeap() = default;
  IntrusiveHeap(const IntrusiveHeap&) = delete;
  IntrusiveHeap& operator=(const IntrusiveHeap&) = delete;
  ~IntrusiveHeap() { Clear(); }

  size_t size() const { return elements_.size(); }
  bool empty() const { return elements_.empty(); }

  const E& Top() const {
    CHECK(!elements_.empty());
    return elements_[0];
  }
  const E& at(size_t index) const {
    CHECK(index < elements_.size());
    return elements_[index];
  }

  // Returns the element's final position.
  size_t Insert(E element) {
    return SiftUp(elements_.size(), std::move(element));
  }

  void Pop() { Erase(0); }

  void Erase(size_t index) {
    CHECK(index < elements_.size());
    elements_[index].ClearHeapIndex();
    const size_t last = elements_.size() - 1;
    if (index == last) {
      elements_.pop_back();
      return;
    }
    E moving = std::move(elements_[last]);
    moving.ClearHeapIndex();
    // Fill the hole from the leaves, then sift the former last element up
    // from where the hole ended: one comparison fewer per level going down.
    size_t hole = index;
    while (2 * hole + 1 < last) {
      size_t child = 2 * hole + 1;
      if (child + 1 < last && elements_[child] > elements_[child + 1]) {
        ++child;
      }
      MoveInto(hole, std::move(elements_[child]));
      hole = child;
    }
    SiftUp(hole, std::move(moving));
    elements_.pop_back();
  }

  // Puts |element| (a new one, or the same one with a new key) at |index|
  // and restores the order; returns its final position.
  size_t Replace(size_t index, E element) {
    CHECK(index < elements_.size());
    // A lone element has nothing to be ordered against (the common case of
    // a thread with one busy queue): handled here, inline.
    if (elements_.size() == 1) {
      elements_[0].ClearHeapIndex();
      element.SetHeapIndex(0);
      elements_[0] = std::move(element);
      return 0;
    }
    return ReplaceAmongOthers(index, std::move(element));
  }

  void Clear() {
    for (E& element : elements_) element.ClearHeapIndex();
    elements_.clear();
    elements_.shrink_to_fit();
  }

 private:
  [[gnu::noinline]] size_t ReplaceAmongOthers(size_t index, E element) {
    elements_[index].ClearHeapIndex();
    if (element > elements_[index]) {
      size_t hole = index;
      const size_t count = elements_.size();
      while (2 * hole + 1 < count) {
        size_t child = 2 * hole + 1;
        if (child + 1 < count && elements_[child] > elements_[child + 1]) {
          ++child;
        }
        if (!(element > elements_[child])) break;
        MoveInto(hole, std::move(elements_[child]));
        hole = child;
      }
      MoveInto(hole, std::move(element));
      return hole;
    }
    return SiftUp(index, std::move(element));
  }

  // Stores |element| at |position| (growing the array by one when it is the
  // end) and records the position in the element.
  void MoveInto(size_t position, E element) {
    CHECK(position <= elements_.size());
    element.SetHeapIndex(position);
    if (position == elements_.size()) {
      elements_.push_back(std::move(element));
    } else {
      elements_[position] = std::move(element);
    }
  }

  size_t SiftUp(size_t hole, E element) {
    while (hole > 0) {
      const size_t parent = (hole - 1) / 2;
      if (!(elements_[parent] > element)) break;
      MoveInto(hole, std::move(elements_[parent]));
      hole = parent;
    }
    MoveInto(hole, std::move(element));
    return hole;
  }

  std::vector<E> elements_;
};

}  // namespace base

#endif  // BASE_TASK_INTRUSIVE_HEAP_H_
