/*
 * Tests splice nodes in by both Append and the node methods, check the order by walking from head
 * to the sentinel, and expect a process stop when a linked node is inserted again.
 */
#include "base/containers/linked_list.h"

#include <vector>

#include "gtest/gtest.h"

namespace base {
namespace {

struct Node : LinkNode {
  explicit Node(int v) : value(v) {}
  int value;
};

std::vector<int> Values(const LinkedList& list) {
  std::vector<int> values;
  // The cast holds because only Node objects are ever linked in these tests.
  for (LinkNode* n = list.head(); n != list.end(); n = n->next())
    values.push_back(static_cast<Node*>(n)->value);
  return values;
}

TEST(LinkedListTest, InsertAndRemove) {
  LinkedList list;
  EXPECT_TRUE(list.empty());
  Node a(1), b(2), c(3), d(4);
  list.Append(&a);
  EXPECT_TRUE(list.IsOnlyRemainingNode(&a));
  list.Append(&c);
  EXPECT_FALSE(list.IsOnlyRemainingNode(&a));
  b.InsertBefore(&c);
  d.InsertAfter(&c);
  EXPECT_EQ((std::vector<int>{1, 2, 3, 4}), Values(list));
  EXPECT_EQ(&a, list.head());
  EXPECT_EQ(&d, list.tail());

  b.RemoveFromList();
  EXPECT_FALSE(b.IsLinked());
  EXPECT_EQ(nullptr, b.previous());
  EXPECT_EQ((std::vector<int>{1, 3, 4}), Values(list));

  // A removed node can go back in, anywhere.
  b.InsertBefore(&a);
  EXPECT_EQ((std::vector<int>{2, 1, 3, 4}), Values(list));

  for (Node* n : {&a, &b, &c, &d}) n->RemoveFromList();
  EXPECT_TRUE(list.empty());
}

TEST(LinkedListDeathTest, InsertingLinkedNodeStops) {
  LinkedList list;
  Node a(1), b(2);
  list.Append(&a);
  list.Append(&b);
  // Both fail the CHECK in InsertBefore, Append through its call with the root; each death runs in
  // a child process, so this list is unchanged.
  EXPECT_DEATH(a.InsertBefore(&b), "");
  EXPECT_DEATH(list.Append(&b), "");
  a.RemoveFromList();
  b.RemoveFromList();
}

}  // namespace
}  // namespace base
