/*
 * Splices nodes by pointer: a free node is linked next to a linked one, removal joins its
 * neighbours, and the root points to itself, so neighbours inside a list are never null.
 */
#include "base/containers/linked_list.h"

#include "base/check.h"

namespace base {

void LinkNode::InsertBefore(LinkNode* e) {
  CHECK(previous_ == nullptr && next_ == nullptr);
  next_ = e;
  previous_ = e->previous_;
  e->previous_->next_ = this;
  e->previous_ = this;
}

void LinkNode::InsertAfter(LinkNode* e) {
  CHECK(previous_ == nullptr && next_ == nullptr);
  next_ = e->next_;
  previous_ = e;
  e->next_->previous_ = this;
  e->next_ = this;
}

void LinkNode::RemoveFromList() {
  previous_->next_ = next_;
  next_->previous_ = previous_;
  previous_ = nullptr;
  next_ = nullptr;
}

LinkedList::LinkedList() {
  root_.previous_ = &root_;
  root_.next_ = &root_;
}

}  // namespace base
