#include "base/task/sequence_manager/task_deque.h"

namespace base::sequence_manager::internal {

TaskDeque::~TaskDeque() {
  clear();
  delete spare_;
}

TaskDeque::Block* TaskDeque::TakeBlock() {
  Block* block = spare_ != nullptr ? spare_ : new Block;
  spare_ = nullptr;
  block->prev = nullptr;
  block->next = nullptr;
  return block;
}

void TaskDeque::AppendBlock() {
  Block* block = TakeBlock();
  block->begin = 0;
  block->end = 0;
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
    delete block;
  }
}

void TaskDeque::push_front(Task task) {
  if (head_ == nullptr || head_->begin == 0) {
    Block* block = TakeBlock();
    block->begin = kBlockCapacity;
    block->end = kBlockCapacity;
    block->next = head_;
    if (head_ != nullptr) {
      head_->prev = block;
    } else {
      tail_ = block;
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
