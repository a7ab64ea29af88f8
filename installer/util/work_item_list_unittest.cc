/*
 * Tests WorkItemList using JournalItem, a work item that appends "do <name>" or "rollback <name>"
 * to a shared vector, so each test compares the exact order of calls along with the items' states.
 * The cases cover stopping at the first failure, rollback order, an empty list, failure and
 * rollback flags passed down through a nested list, a failure an item tolerates, and callback
 * items that read the item they belong to.
 */
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/functional/bind.h"
#include "base/functional/callback.h"
#include "installer/util/callback_work_item.h"
#include "installer/util/work_item_list.h"

namespace installer {
namespace {

using Journal = std::vector<std::string>;

// An item that writes "do <name>" and "rollback <name>" to a journal.
class JournalItem : public WorkItem {
 public:
  // succeeds sets what DoImpl returns; the journal must outlive the item, which keeps only a
  // pointer to it.
  JournalItem(std::string name, Journal* journal, bool succeeds = true)
      : name_(std::move(name)), journal_(journal), succeeds_(succeeds) {}

 private:
  bool DoImpl() override {
    journal_->push_back("do " + name_);
    return succeeds_;
  }
  void RollbackImpl() override { journal_->push_back("rollback " + name_); }

  const std::string name_;
  Journal* const journal_;
  const bool succeeds_;
};

// Returns the concrete type so a test can keep a raw pointer to the item before handing ownership
// to a list.
std::unique_ptr<JournalItem> Item(const std::string& name, Journal* journal,
                                  bool succeeds = true) {
  return std::make_unique<JournalItem>(name, journal, succeeds);
}

TEST(WorkItemListTest, StopsAtFirstFailureAndRollsBackMostRecentFirst) {
  Journal journal;
  std::unique_ptr<WorkItemList> list = WorkItem::CreateWorkItemList();
  auto first = Item("first", &journal);
  auto second = Item("second", &journal, /*succeeds=*/false);
  auto third = Item("third", &journal);
  // Raw pointers are taken before the moves below; the list then owns the items and keeps them
  // alive for the state checks.
  const WorkItem* second_item = second.get();
  const WorkItem* third_item = third.get();
  list->AddWorkItem(std::move(first));
  list->AddWorkItem(std::move(second));
  list->AddWorkItem(std::move(third));

  EXPECT_FALSE(list->Do());
  EXPECT_EQ(WorkItem::kAfterDo, second_item->state());
  // third never ran because the list stopped at second.
  EXPECT_EQ(WorkItem::kBeforeDo, third_item->state());
  list->Rollback();
  // second failed yet is still rolled back, before first; third, never run, gets no rollback.
  EXPECT_EQ(
      (Journal{"do first", "do second", "rollback second", "rollback first"}),
      journal);
  EXPECT_EQ(WorkItem::kAfterRollback, second_item->state());
  EXPECT_EQ(WorkItem::kBeforeDo, third_item->state());
}

TEST(WorkItemListTest, EmptyListSucceeds) {
  std::unique_ptr<WorkItemList> list = WorkItem::CreateWorkItemList();
  EXPECT_TRUE(list->Do());
  list->Rollback();
  EXPECT_EQ(WorkItem::kAfterRollback, list->state());
}

TEST(WorkItemListTest, BestEffortListRunsEverythingAndPassesItsFlagsDown) {
  Journal journal;
  std::unique_ptr<WorkItemList> parent = WorkItem::CreateWorkItemList();
  // Both flags reach the nested list and its items by the time Do returns, as the checks after Do
  // show.
  parent->set_ignore_failure(true);
  parent->set_rollback_enabled(false);
  std::unique_ptr<WorkItemList> nested = WorkItem::CreateWorkItemList();
  const WorkItemList* nested_list = nested.get();
  auto nested_item = Item("nested", &journal, /*succeeds=*/false);
  const WorkItem* nested_item_ptr = nested_item.get();
  nested->AddWorkItem(std::move(nested_item));
  nested->AddWorkItem(Item("after nested", &journal));
  parent->AddWorkItem(Item("failing", &journal, /*succeeds=*/false));
  parent->AddWorkItem(std::move(nested));
  parent->AddWorkItem(Item("last", &journal));

  // Do succeeds although two items fail, and every item runs in order.
  EXPECT_TRUE(parent->Do());
  EXPECT_TRUE(nested_list->ignore_failure());
  EXPECT_FALSE(nested_list->rollback_enabled());
  EXPECT_TRUE(nested_item_ptr->ignore_failure());
  EXPECT_FALSE(nested_item_ptr->rollback_enabled());
  parent->Rollback();
  EXPECT_EQ((Journal{"do failing", "do nested", "do after nested", "do last"}),
            journal);
  // Rollback is disabled all the way down: nothing was undone.
  EXPECT_EQ(WorkItem::kAfterRollback, parent->state());
  // The nested item stays in kAfterDo because it was never rolled back.
  EXPECT_EQ(WorkItem::kAfterDo, nested_item_ptr->state());
}

TEST(WorkItemListTest, ItemThatIgnoresFailureKeepsTheListGoing) {
  Journal journal;
  std::unique_ptr<WorkItemList> list = WorkItem::CreateWorkItemList();
  auto tolerated = Item("tolerated", &journal, /*succeeds=*/false);
  // Only this item tolerates failure; the list keeps its default.
  tolerated->set_ignore_failure(true);
  list->AddWorkItem(std::move(tolerated));
  list->AddWorkItem(Item("next", &journal));
  // The tolerated failure counts as success, so next runs and Do returns true.
  EXPECT_TRUE(list->Do());
  list->Rollback();
  EXPECT_EQ((Journal{"do tolerated", "do next", "rollback next",
                     "rollback tolerated"}),
            journal);
}

TEST(WorkItemListTest, CallbackItemsRunTheirCallbacksWithTheItem) {
  Journal journal;
  std::unique_ptr<WorkItemList> list = WorkItem::CreateWorkItemList();
  WorkItem* item = list->AddCallbackWorkItem(
      base::BindOnce(
          [](Journal* journal, const CallbackWorkItem& item) {
            journal->push_back("do " + item.log_message());
            // Returning false makes Do fail, yet the failed item is still rolled back.
            return false;
          },
          &journal),
      base::BindOnce(
          [](Journal* journal, const CallbackWorkItem& item) {
            journal->push_back("rollback " + item.log_message() +
                               (item.rollback_enabled() ? " enabled" : ""));
          },
          &journal));
  // Set after adding and before Do; both callbacks read it from the item they receive.
  item->set_log_message("callback");
  EXPECT_FALSE(list->Do());
  list->Rollback();
  // The trailing "enabled" shows that the item handed to the rollback callback has
  // rollback_enabled() true by default.
  EXPECT_EQ((Journal{"do callback", "rollback callback enabled"}), journal);
}

}  // namespace
}  // namespace installer
