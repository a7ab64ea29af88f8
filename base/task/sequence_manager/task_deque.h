// The double-ended queue that task queues keep their tasks in: a list of
// blocks of a few dozen tasks each. A block is allocated only when the
// tasks outgrow the ones held, and one emptied block is kept for the next
// push, so a queue that fills and drains in turn allocates nothing; a
// burst costs one allocation per block instead of one per couple of tasks.
// The deques of one task queue can share a pool of emptied blocks, through
// which the blocks that the bound thread drains go back to the posting
// threads instead of to the allocator, whose arenas would otherwise have
// the two sides wait on each other's locks.
#ifndef BASE_TASK_SEQUENCE_MANAGER_TASK_DEQUE_H_
#define BASE_TASK_SEQUENCE_MANAGER_TASK_DEQUE_H_

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <new>
#include <utility>

#include "base/synchronization/lock.h"
#include "base/task/sequence_manager/tasks.h"
#include "win32/thread_annotations.h"

namespace base::sequence_manager::internal {

class TaskDeque {
 private:
  struct Block;

 public:
  // Emptied blocks shared by the deques of one task queue, used from any
  // thread. It keeps at most kMaxBlocks (about 1 MiB) until its owner
  // releases them (a task queue does when it reclaims memory), and must
  // outlive the deques that use it.
  class BlockPool {
   public:
    static constexpr int32_t kMaxBlocks = 256;

    BlockPool() = default;
    BlockPool(const BlockPool&) = delete;
    BlockPool& operator=(const BlockPool&) = delete;
    ~BlockPool() { ReleaseAll(); }

    // Null when the pool is empty.
    Block* Take();
    // False when the pool is full: the caller frees the block.
    bool Give(Block* block);
    // Frees every pooled block.
    void ReleaseAll();
    int32_t size_for_testing() const;

   private:
    mutable Lock lock_;
    Block* head_ TSA_GUARDED_BY(lock_) = nullptr;
    int32_t count_ TSA_GUARDED_BY(lock_) = 0;
  };

 private:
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
  explicit TaskDeque(BlockPool* pool) : pool_(pool) {}
  // A moved deque keeps its own pool: blocks fit any deque.
  TaskDeque(TaskDeque&& other) noexcept : pool_(other.pool_) { swap(other); }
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
  Task& back() { return tail_->at(tail_end_ - 1); }
  const Task& back() const { return tail_->at(tail_end_ - 1); }

  // Makes room for one more task at the back and starts bringing the lines
  // it will take into this core's cache for writing, so that their misses
  // overlap with what the caller does before emplace_back. A queue that
  // several threads append to under a lock hands those lines from core to
  // core; waiting for them one after another would lengthen the time the
  // lock is held.
  void PrepareBack() {
    if (tail_ == nullptr || tail_end_ == kBlockCapacity) AppendBlock();
    const char* slot = static_cast<const char*>(tail_->slot(tail_end_));
    for (size_t offset = 0; offset < sizeof(Task); offset += 64)
      PrefetchForWrite(slot + offset);
    PrefetchForWrite(slot + sizeof(Task) - 1);
  }

  template <typename... Args>
  Task& emplace_back(Args&&... args) {
    if (tail_ == nullptr || tail_end_ == kBlockCapacity) AppendBlock();
    Task* task =
        new (tail_->slot(tail_end_)) Task(std::forward<Args>(args)...);
    tail_->end = ++tail_end_;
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

  void set_pool(BlockPool* pool) { pool_ = pool; }

  // Destroys every task; the tasks' destructors may reach back into the
  // owner, so callers move the tasks out first where that matters.
  void clear();
  // Exchanges the tasks and the kept blocks; each deque keeps its pool.
  void swap(TaskDeque& other) noexcept {
    std::swap(head_, other.head_);
    std::swap(tail_, other.tail_);
    std::swap(spare_, other.spare_);
    std::swap(size_, other.size_);
    std::swap(tail_end_, other.tail_end_);
  }

  iterator begin() { return iterator(head_, head_ ? head_->begin : 0); }
  iterator end() { return iterator(); }
  const_iterator begin() const {
    return const_iterator(head_, head_ ? head_->begin : 0);
  }
  const_iterator end() const { return const_iterator(); }

 private:
  // Asks for the line in the state that allows writing: a plain prefetch
  // would fetch a shared copy and the write would still have to wait for
  // the other copies to go.
  static void PrefetchForWrite(const char* address) {
#if defined(__x86_64__)
    asm volatile("prefetchw %0" : : "m"(*address));
#else
    __builtin_prefetch(address, 1);
#endif
  }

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
  void FreeBlock(Block* block);

  Block* head_ = nullptr;
  Block* tail_ = nullptr;
  // One emptied block, kept for the next push.
  Block* spare_ = nullptr;
  size_t size_ = 0;
  BlockPool* pool_ = nullptr;
  // The tail block's end, kept here as well while there is a tail: the
  // back of the queue is then found from the deque's own line, without
  // reading the block's header, which the previous appender wrote.
  uint32_t tail_end_ = 0;
};

}  // namespace base::sequence_manager::internal

#endif  // BASE_TASK_SEQUENCE_MANAGER_TASK_DEQUE_H_
