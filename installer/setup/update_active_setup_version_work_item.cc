/*
 * Computes the Active Setup "Version" text and writes it through a wrapped set-registry-value work
 * item, whose value callback passes the existing text and the operation fixed at construction to
 * ComputeNewVersion. DoImpl hands this item's ignore-failure and rollback flags to the wrapped
 * item just before running it. RollbackImpl undoes that item and passes an incomplete rollback
 * upward.
 */
#include "installer/setup/update_active_setup_version_work_item.h"

#include <limits>
#include <vector>

#include "base/functional/bind.h"
#include "base/logging.h"
#include "base/strings/string_join.h"
#include "base/strings/string_number_conversions.h"
#include "base/strings/string_split.h"
#include "base/strings/utf_string_conversions.h"
#include "installer/util/set_reg_value_work_item.h"
#include "win32/advapi32/registry.h"

namespace installer {

namespace {

// Indices into the four comma-separated pieces of the value.
constexpr size_t kMajorComponent = 0;
constexpr size_t kSelectiveTriggerComponent = 2;
constexpr size_t kComponentCount = 4;
// Majors up to this one used the other components differently.
constexpr unsigned kLastMajorWithOldComponents = 42;

std::u16string
NewVersionFor(UpdateActiveSetupVersionWorkItem::Operation operation,
              const std::u16string& existing) {
  return UpdateActiveSetupVersionWorkItem::ComputeNewVersion(existing,
                                                             operation);
}

}  // namespace

UpdateActiveSetupVersionWorkItem::UpdateActiveSetupVersionWorkItem(
    const std::u16string& active_setup_path, Operation operation)
    : set_reg_value_work_item_(WorkItem::CreateSetRegValueFromCallbackWorkItem(
          win32::HKEY_LOCAL_MACHINE, active_setup_path, /*wow64_access=*/0,
          u"Version", base::BindOnce(&NewVersionFor, operation))),
      operation_(operation) {}

UpdateActiveSetupVersionWorkItem::~UpdateActiveSetupVersionWorkItem() = default;

// static
std::u16string UpdateActiveSetupVersionWorkItem::ComputeNewVersion(
    const std::u16string& existing, Operation operation) {
  std::vector<std::u16string> pieces = base::SplitString(
      existing, u",", base::WhitespaceHandling::kTrimWhitespace,
      base::SplitResult::kSplitWantAll);
  // Pads or truncates to four pieces: "44" becomes 44,0,0,0 and "43,1,2,3,9" becomes 43,1,2,3. An
  // empty value splits into one empty piece.
  if (pieces.size() != kComponentCount) pieces.resize(kComponentCount, u"0");

  unsigned major = 0;
  // An unreadable major counts as 0, so it takes the reset branch below.
  if (!base::StringToUint(pieces[kMajorComponent], &major)) major = 0;
  pieces[kMajorComponent] = base::UintToWString(kActiveSetupMajorVersion);

  // Tests the major read before the line above overwrote it: "42,1,2,3" gives "43,0,0,0".
  if (major <= kLastMajorWithOldComponents) {
    for (size_t i = 1; i < kComponentCount; ++i) pieces[i] = u"0";
  } else if (operation == UPDATE_AND_BUMP_SELECTIVE_TRIGGER) {
    unsigned trigger = 0;
    if (!base::StringToUint(pieces[kSelectiveTriggerComponent], &trigger)) {
      LOG(WARNING) << "Couldn't process previous SELECTIVE_TRIGGER Active "
                      "Setup version component: "
                   << base::UTF16ToUTF8(pieces[kSelectiveTriggerComponent]);
      // An unreadable trigger restarts at 1: "43, 2, x, 4" gives "43,2,1,4".
      trigger = 1;
    } else if (trigger < std::numeric_limits<uint32_t>::max()) {
      ++trigger;
    }
    pieces[kSelectiveTriggerComponent] = base::UintToWString(trigger);
  }
  return base::JoinString(pieces, u",");
}

bool UpdateActiveSetupVersionWorkItem::DoImpl() {
  // Copied at Do time because callers may set the flags after construction.
  set_reg_value_work_item_->set_ignore_failure(ignore_failure());
  set_reg_value_work_item_->set_rollback_enabled(rollback_enabled());
  return set_reg_value_work_item_->Do();
}

void UpdateActiveSetupVersionWorkItem::RollbackImpl() {
  set_reg_value_work_item_->Rollback();
  // A version left raised would make Windows skip or rerun the per-user
  // stub against what is installed.
  if (!set_reg_value_work_item_->rollback_complete()) set_rollback_incomplete();
}

}  // namespace installer
