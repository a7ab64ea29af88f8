// The double-ended queue that task queues keep their tasks in: a list of
// blocks of a few dozen tasks each. A block is allocated only when the
// tasks outgrow the ones held, and one emptied block is kept for the next
// push, so a queue that fills and drains in turn allocates nothing; a
// burst costs one allocation per block instead of one per couple of tasks.
#ifndef BASE_TASK_SEQUENCE_MANAGER_TASK_DEQUE_H_
#define BASE_TASK_SEQUENCE_MANAGER_TASK_DEQUE_H_

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <new>
#include <utility>

#include "base/task/sequence_manager/tasks.h"

namespace base::sequence_manager::internal {

class TaskDeque {
 private:
  struct Block;

  template <typename Value>
  class Iterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = Task;
    using difference_type = std::ptrdiff_t;
    using pointer = Value*;
    using reference = Value&;

    Iterator() = default;
    Iterator(Block* block, uint32_t index) : block_(block), index_(index) {}
    reference operator*() const { return block_->at(index_); }
    pointer operator->() const { return &block_->at(index_); }
    Iterator& operator++() {
      if (++index_ == block_->end) {
        block_ = block_->next;
        index_ = block_ != nullptr ? block_->begin : 0;
      }
      return *this;
    }
    Iterator operator++(int) {
      Iterator before = *this;
      ++*this;
      return before;
    }
    bool operator==(const Iterator& other) const {
      return block_ == other.block_ && index_ == other.index_;
    }

   private:
    Block* block_ = nullptr;
    uint32_t index_ = 0;
  };

 public:
  using iterator = Iterator<Task>;
  using const_iterator = Iterator<const Task>;

  // About 4 KiB of tasks per block.
  static constexpr uint32_t kBlockCapacity =
      sizeof(Task) >= 4096 / 8 ? 8 : (4096 - 32) / sizeof(Task);

  TaskDeque() = default;
  TaskDeque(TaskDeque&& other) noexcept { swap(other); }
  TaskDeque& operator=(TaskDeque&& other) noexcept {
    if (this != &other) {
      TaskDeque taken(std::move(other));
      swap(taken);
    }
    return *this;
  }
  TaskDeque(const TaskDeque&) = delete;
  TaskDeque& operator=(const TaskDeque&) = delete;
  ~TaskDeque();

  bool empty() const { return size_ == 0; }
  size_t size() const { return size_; }

  Task& front() { return head_->at(head_->begin); }
  const Task& front() const { return head_->at(head_->begin); }
  Task& back() { return tail_->at(tail_->end - 1); }
  const Task& back() const { return tail_->at(tail_->end - 1); }

  template <typename... Args>
  Task& emplace_back(Args&&... args) {
    if (tail_ == nullptr || tail_->end == kBlockCapacity) AppendBlock();
    Task* task =
        new (tail_->slot(tail_->end)) Task(std::forward<Args>(args)...);
    ++tail_->end;
    ++size_;
    return *task;
  }
  void push_back(Task task) { emplace_back(std::move(task)); }
  void push_front(Task task);
  void pop_front() {
    Block* block = head_;
    block->at(block->begin).~Task();
    ++block->begin;
    --size_;
    if (block->begin == block->end) DropHeadBlock();
  }

  // Destroys every task; the tasks' destructors may reach back into the
  // owner, so callers move the tasks out first where that matters.
  void clear();
  void swap(TaskDeque& other) noexcept {
    std::swap(head_, other.head_);
    std::swap(tail_, other.tail_);
    std::swap(spare_, other.spare_);
    std::swap(size_, other.size_);
  }

  iterator begin() { return iterator(head_, head_ ? head_->begin : 0); }
  iterator end() { return iterator(); }
  const_iterator begin() const {
    return const_iterator(head_, head_ ? head_->begin : 0);
  }
  const_iterator end() const { return const_iterator(); }

 private:
  struct Block {
    Block* prev = nullptr;
    Block* next = nullptr;
    // Live tasks are at [begin, end).
    uint32_t begin = 0;
    uint32_t end = 0;
    alignas(Task) unsigned char storage[kBlockCapacity * sizeof(Task)];

    void* slot(uint32_t index) { return storage + index * sizeof(Task); }
    Task& at(uint32_t index) {
      return *std::launder(reinterpret_cast<Task*>(slot(index)));
    }
  };

  Block* TakeBlock();
  void AppendBlock();
  void DropHeadBlock();

  Block* head_ = nullptr;
  Block* tail_ = nullptr;
  // One emptied block, kept for the next push.
  Block* spare_ = nullptr;
  size_t size_ = 0;
};

}  // namespace base::sequence_manager::internal

#endif  // BASE_TASK_SEQUENCE_MANAGER_TASK_DEQUE_H_
