#include "installer/util/test/fault_sweep.h"

#include <map>
#include <string_view>
#include <utility>

#include <gtest/gtest.h>

#include "base/strings/utf_string_conversions.h"
#include "installer/util/work_item.h"
#include "win32/test/machine_access.h"

namespace installer::test {

namespace {

// Calls of the heap: failing them is the allocator's business, not the
// operation's.
bool IsHeapCall(std::string_view call) {
  return call == "malloc" || call == "calloc" || call == "realloc" ||
         call == "_aligned_malloc";
}

std::string Describe(const win32::fault::CheckedCall& call) {
  std::u16string argument = call.argument;
  for (char16_t& c : argument) {
    if (c == u'\n') c = u' ';
  }
  return call.call + " " + base::UTF16ToUTF8(argument);
}

}  // namespace

FaultSweepResult ExpectRestoredAfterEachFault(
    const std::function<bool()>& act, const std::function<void()>& settle,
    const SnapshotScope& scope, win32::DWORD error, SweepShard shard) {
  FaultSweepResult result;
  win32::fault::ClearAll();
  const std::vector<std::string> before = TakeSnapshot(scope);

  win32::fault::StartRecording();
  const bool clean_result = act();
  std::vector<win32::fault::CheckedCall> calls = win32::fault::StopRecording();
  settle();
  EXPECT_TRUE(clean_result) << "the run without faults failed";
  const std::vector<std::string> after_clean_run = TakeSnapshot(scope);
  EXPECT_EQ(before, after_clean_run) << "after the run without faults";
  // Runs with faults would only repeat what is wrong already.
  if (!clean_result || before != after_clean_run) return result;

  // A call is named by its place among the calls of the same name: the
  // arguments may hold names made up afresh on each run (backup folders).
  std::map<std::string, int> seen;
  int place = 0;
  for (const win32::fault::CheckedCall& call : calls) {
    if (IsHeapCall(call.call)) continue;
    const int occurrence = ++seen[call.call];
    if (place++ % shard.count != shard.index) continue;
    const std::string description = Describe(call);
    result.calls.push_back(description);
    SCOPED_TRACE("failing call " + std::to_string(result.calls.size()) + ": " +
                 description + " (" + std::to_string(occurrence) + ". " +
                 call.call + ")");

    win32::fault::Inject(call.call, error, std::u16string_view(), occurrence);
    const bool run_result = act();
    win32::fault::ClearAll();
    if (!run_result) ++result.failed_runs;
    settle();
    EXPECT_EQ(before, TakeSnapshot(scope));
  }
  return result;
}

FaultSweepResult ExpectRollbackRestoresAfterEachFault(
    const std::function<std::unique_ptr<WorkItem>()>& make_item,
    const SnapshotScope& scope, win32::DWORD error, SweepShard shard) {
  std::unique_ptr<WorkItem> item;
  return ExpectRestoredAfterEachFault(
      [&] {
        item = make_item();
        return item->Do();
      },
      [&] {
        item->Rollback();
        item.reset();
      },
      scope, error, shard);
}

}  // namespace installer::test
