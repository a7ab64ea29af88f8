/*
 * Manages the storage behind TaskDeque. A block is taken from the deque's single spare first, then
 * from the shared pool, and only then from the allocator. When the head block empties it goes back
 * the same way: to the spare slot if that is empty, otherwise to the pool, and it is deleted only
 * when there is no pool or the pool is full. The pool is a lock-guarded stack linked through each
 * block's next field.
 */
#include "base/task/sequence_manager/task_deque.h"

#include <utility>

namespace base::sequence_manager::internal {

TaskDeque::Block* TaskDeque::BlockPool::Take() {
  AutoLock lock(lock_);
  Block* block = head_;
  if (block != nullptr) {
    head_ = block->next;
    --count_;
  }
  return block;
}

bool TaskDeque::BlockPool::Give(Block* block) {
  AutoLock lock(lock_);
  // At kMaxBlocks (256) the block is refused and FreeBlock deletes it instead, so the pool never
  // holds more than 256 blocks.
  if (count_ == kMaxBlocks) return false;
  block->next = head_;
  head_ = block;
  ++count_;
  return true;
}

void TaskDeque::BlockPool::ReleaseAll() {
  Block* block;
  {
    AutoLock lock(lock_);
    // The list is detached under the lock and freed after it is released, so the deletes never
    // hold up Take or Give on other threads.
    block = std::exchange(head_, nullptr);
    count_ = 0;
  }
  while (block != nullptr) delete std::exchange(block, block->next);
}

int32_t TaskDeque::BlockPool::size_for_testing() const {
  AutoLock lock(lock_);
  return count_;
}

TaskDeque::~TaskDeque() {
  clear();
  if (spare_ != nullptr) FreeBlock(spare_);
}

void TaskDeque::FreeBlock(Block* block) {
  if (pool_ == nullptr || !pool_->Give(block)) delete block;
}

TaskDeque::Block* TaskDeque::TakeBlock() {
  Block* block = spare_;
  spare_ = nullptr;
  if (block == nullptr && pool_ != nullptr) block = pool_->Take();
  if (block == nullptr) block = new Block;
  // Blocks from the spare or the pool still carry their old links, so both are reset here.
  block->prev = nullptr;
  block->next = nullptr;
  return block;
}

void TaskDeque::AppendBlock() {
  Block* block = TakeBlock();
  block->begin = 0;
  block->end = 0;
  tail_end_ = 0;
  block->prev = tail_;
  if (tail_ != nullptr) {
    tail_->next = block;
  } else {
    head_ = block;
  }
  tail_ = block;
}

void TaskDeque::DropHeadBlock() {
  Block* block = head_;
  head_ = block->next;
  if (head_ != nullptr) {
    head_->prev = nullptr;
  } else {
    tail_ = nullptr;
  }
  if (spare_ == nullptr) {
    spare_ = block;
  } else {
    FreeBlock(block);
  }
}

void TaskDeque::push_front(Task task) {
  // A new front block is filled from its end backwards: begin and end both start at
  // kBlockCapacity, so the first push lands in the last slot. In an empty deque this block is also
  // the tail, with tail_end_ at capacity, so the next push_back appends a fresh block.
  if (head_ == nullptr || head_->begin == 0) {
    Block* block = TakeBlock();
    block->begin = kBlockCapacity;
    block->end = kBlockCapacity;
    block->next = head_;
    if (head_ != nullptr) {
      head_->prev = block;
    } else {
      tail_ = block;
      tail_end_ = kBlockCapacity;
    }
    head_ = block;
  }
  new (head_->slot(head_->begin - 1)) Task(std::move(task));
  --head_->begin;
  ++size_;
}

void TaskDeque::clear() {
  while (size_ != 0) pop_front();
}

}  // namespace base::sequence_manager::internal
