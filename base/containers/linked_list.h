// An intrusive doubly linked list: objects that take part derive from
// LinkNode, and a LinkedList is a sentinel node linked to itself when empty.
// Not thread-safe.
#ifndef BASE_CONTAINERS_LINKED_LIST_H_
#define BASE_CONTAINERS_LINKED_LIST_H_

namespace base {

class LinkNode {
 public:
  // Not in any list: both links null.
  LinkNode() = default;
  LinkNode(const LinkNode&) = delete;
  LinkNode& operator=(const LinkNode&) = delete;

  // Links this node in just before |e|. Stops the process when this node is
  // already in a list.
  void InsertBefore(LinkNode* e);
  // Links this node in just after |e|; the same rule.
  void InsertAfter(LinkNode* e);
  // Unlinks this node; it may be inserted again afterwards.
  void RemoveFromList();

  bool IsLinked() const { return next_ != nullptr; }
  LinkNode* previous() const { return previous_; }
  LinkNode* next() const { return next_; }

 private:
  friend class LinkedList;

  LinkNode* previous_ = nullptr;
  LinkNode* next_ = nullptr;
};

class LinkedList {
 public:
  LinkedList();
  LinkedList(const LinkedList&) = delete;
  LinkedList& operator=(const LinkedList&) = delete;

  void Append(LinkNode* e) { e->InsertBefore(&root_); }

  // The first and last nodes; end() when the list is empty.
  LinkNode* head() const { return root_.next_; }
  LinkNode* tail() const { return root_.previous_; }
  const LinkNode* end() const { return &root_; }
  bool empty() const { return root_.next_ == &root_; }

  // Whether |node| is the one and only node in the list.
  bool IsOnlyRemainingNode(const LinkNode* node) const {
    return root_.next_ == node && root_.previous_ == node;
  }

 private:
  LinkNode root_;
};

}  // namespace base

#endif  // BASE_CONTAINERS_LINKED_LIST_H_
