#include <memory>

#include <gtest/gtest.h>

#include "base/files/file_path.h"
#include "base/functional/bind.h"
#include "base/functional/callback.h"
#include "installer/util/callback_work_item.h"
#include "installer/util/conditional_work_item.h"
#include "installer/util/work_item_list.h"

namespace installer {
namespace {

bool Succeed(const CallbackWorkItem&) { return true; }

void UndoAll(const CallbackWorkItem&) {}

void UndoPart(const CallbackWorkItem& item) { item.ReportRollbackIncomplete(); }

// A rollback callback that could not undo everything makes its item, and
// the lists and conditional items around it, report the rollback
// incomplete; one that says nothing claims a complete undo.
TEST(CallbackWorkItemTest, RollbackReportsWhatTheCallbackSays) {
  const struct {
    const char* name;
    WorkItem::RollbackCallback (*make_undo)();
    bool complete;
  } cases[] = {
      {"complete", [] { return base::BindOnce(&UndoAll); }, true},
      {"incomplete", [] { return base::BindOnce(&UndoPart); }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<CallbackWorkItem> item = WorkItem::CreateCallbackWorkItem(
        base::BindOnce(&Succeed), c.make_undo());
    ASSERT_TRUE(item->Do());
    item->Rollback();
    EXPECT_EQ(item->rollback_complete(), c.complete);

    std::unique_ptr<WorkItemList> inner = WorkItem::CreateWorkItemList();
    inner->AddCallbackWorkItem(base::BindOnce(&Succeed), c.make_undo());
    std::unique_ptr<WorkItemList> list = WorkItem::CreateWorkItemList();
    list->AddWorkItem(WorkItem::CreateConditionalWorkItem(
        std::make_unique<PathExistsCondition>(base::FilePath(u"C:\\")),
        std::move(inner), nullptr));
    ASSERT_TRUE(list->Do());
    list->Rollback();
    EXPECT_EQ(list->rollback_complete(), c.complete);
  }
}

// With its rollback disabled the callback never runs, and nothing is
// reported.
TEST(CallbackWorkItemTest, DisabledRollbackReportsNothing) {
  std::unique_ptr<CallbackWorkItem> item = WorkItem::CreateCallbackWorkItem(
      base::BindOnce(&Succeed), base::BindOnce(&UndoPart));
  item->set_rollback_enabled(false);
  ASSERT_TRUE(item->Do());
  item->Rollback();
  EXPECT_TRUE(item->rollback_complete());
}

}  // namespace
}  // namespace installer
