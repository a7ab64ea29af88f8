/*
 * Drives an operation through fault sweeps. A clean run records the platform calls the operation
 * makes, then each recorded call is made to fail in turn, and snapshots show whether the machine
 * came back to where it began. ExpectRestoredAfterEachFault sweeps single faults, and the
 * work-item form is built on it. SweepDoubleFaults adds, for each first fault that fails the run,
 * a second fault in each call of the undo that follows. Faults are named by call name and
 * occurrence, not by argument.
 */
#include "installer/util/test/fault_sweep.h"

#include <map>
#include <set>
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
  // Newlines become spaces so a description stays on one line, both in traces and in the
  // newline-separated undo signatures.
  for (char16_t& c : argument) {
    if (c == u'\n') c = u' ';
  }
  return call.call + " " + base::UTF16ToUTF8(argument);
}

}  // namespace

void ExpectRollbackReportMatchesMachine(const std::vector<std::string>& before,
                                        const SnapshotScope& scope,
                                        bool rollback_complete) {
  // The current snapshot is taken here, so the caller must have finished the rollback before
  // calling.
  const std::string difference =
      SnapshotDifference(TakeSnapshot(scope), before);
  if (rollback_complete) {
    EXPECT_EQ(difference, "") << "a rollback that reported itself complete";
  } else {
    EXPECT_NE(difference, "")
        << "a rollback that reported itself incomplete put everything back";
  }
}

FaultSweepResult ExpectRestoredAfterEachFault(
    const std::function<bool()>& act, const std::function<void()>& settle,
    const SnapshotScope& scope, win32::DWORD error, SweepShard shard) {
  FaultSweepResult result;
  // Clears faults left armed by earlier code, so neither the clean run nor the baseline snapshot
  // sees any.
  win32::fault::ClearAll();
  const std::vector<std::string> before = TakeSnapshot(scope);

  win32::fault::StartRecording();
  const bool clean_result = act();
  // Recording stops before settle, so only act's calls are swept.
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
    // The occurrence is counted before the shard test, so it keeps the call's number within the
    // whole recording. With calls CreateFile, WriteFile, CreateFile and shard {1, 2}, only place 1
    // (WriteFile, occurrence 1) runs here; place 2 (CreateFile, occurrence 2) belongs to shard 0.
    // shard.count must be at least 1 for the modulo.
    const int occurrence = ++seen[call.call];
    if (place++ % shard.count != shard.index) continue;
    const std::string description = Describe(call);
    result.calls.push_back(description);
    SCOPED_TRACE("failing call " + std::to_string(result.calls.size()) + ": " +
                 description + " (" + std::to_string(occurrence) + ". " +
                 call.call + ")");

    win32::fault::Inject(call.call, error, std::u16string_view(), occurrence);
    const bool run_result = act();
    // Faults are cleared right after act, so settle and the snapshot run with none armed.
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
  // The item is shared by reference between the two lambdas. Act builds it, so its construction's
  // calls are swept too, and settle rolls it back and destroys it before the snapshot, whether Do
  // succeeded or not.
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

namespace {

// A call as a fault names it: its name and its place among the recorded
// calls of that name.
struct NamedCall {
  std::string description;
  std::string call;
  int occurrence;
};

std::vector<NamedCall> NameCalls(
    const std::vector<win32::fault::CheckedCall>& calls,
    const std::function<bool(const win32::fault::CheckedCall&)>& filter,
    const std::function<std::string(const win32::fault::CheckedCall&)>& key,
    std::string* signature) {
  std::vector<NamedCall> named;
  std::map<std::string, int> seen;
  for (const win32::fault::CheckedCall& call : calls) {
    if (IsHeapCall(call.call)) continue;
    // Counted before the filter, so a filtered-out call still advances its name's count and each
    // kept call keeps its number among all calls of that name.
    const int occurrence = ++seen[call.call];
    if (filter && !filter(call)) continue;
    named.push_back({Describe(call) + " (" + std::to_string(occurrence) +
                         ". " + call.call + ")",
                     call.call, occurrence});
    // The signature has one line per kept call, built with undo_call_key when it is given, so two
    // undos compare equal when they make the same calls in the same order.
    if (signature) *signature += (key ? key(call) : Describe(call)) + "\n";
  }
  return named;
}

}  // namespace

DoubleFaultSweepResult SweepDoubleFaults(const DoubleFaultSweep& sweep) {
  DoubleFaultSweepResult result;
  win32::fault::ClearAll();
  const std::vector<std::string> before = TakeSnapshot(sweep.scope);
  auto prepare = [&] {
    if (sweep.prepare) sweep.prepare();
  };
  // Resets the machine when a run left it otherwise; false when that failed.
  auto reset_if_changed = [&] {
    // An unchanged machine needs no reset and adds nothing to the reset count.
    if (TakeSnapshot(sweep.scope) == before) return true;
    ++result.resets;
    sweep.reset();
    const bool reset = TakeSnapshot(sweep.scope) == before;
    EXPECT_TRUE(reset) << "the reset failed";
    return reset;
  };
  auto inject = [&](const NamedCall& fault) {
    for (int i = 0; i < sweep.repeats; ++i) {
      // Fails repeats consecutive calls of the name, starting from the named one: occurrence 2
      // with repeats 3 fails the second to fourth calls.
      win32::fault::Inject(fault.call, sweep.error, std::u16string_view(),
                           fault.occurrence + i);
    }
  };
  // Ends a run: settles and judges it and resets what it left.
  auto finish_run = [&] {
    win32::fault::ClearAll();
    sweep.settle();
    sweep.check();
    // A false result ends the whole sweep, since after a failed reset or a fatal gtest failure
    // every later run would start from the wrong machine.
    return reset_if_changed() && !::testing::Test::HasFatalFailure();
  };

  prepare();
  win32::fault::StartRecording();
  const bool clean_result = sweep.act();
  const std::vector<win32::fault::CheckedCall> calls =
      win32::fault::StopRecording();
  sweep.settle();
  EXPECT_TRUE(clean_result) << "the run without faults failed";
  // A failed clean run gives no calls worth sweeping, and a machine that could not be reset would
  // spoil every later run.
  if (!clean_result || !reset_if_changed()) return result;

  std::set<std::string> swept_undos;
  const std::vector<NamedCall> firsts =
      NameCalls(calls, nullptr, nullptr, nullptr);
  for (size_t place = 0; place < firsts.size(); ++place) {
    if (static_cast<int>(place % sweep.shard.count) != sweep.shard.index) {
      continue;
    }
    const NamedCall& first = firsts[place];
    SCOPED_TRACE("first fault: " + first.description);
    prepare();
    inject(first);
    // A first fault the operation survives has no undo to sweep, so the run is only judged and
    // reset.
    if (sweep.act()) {
      if (!finish_run()) return result;
      continue;
    }
    ++result.failed_first_runs;
    // The undo's own calls, made without a fault of their own.
    win32::fault::ClearAll();
    win32::fault::StartRecording();
    // Undo runs here with no fault armed, to learn its calls; finish_run then judges and resets
    // this run as well.
    sweep.undo();
    std::string signature;
    const std::vector<NamedCall> seconds =
        NameCalls(win32::fault::StopRecording(), sweep.second_fault_filter,
                  sweep.undo_call_key, &signature);
    if (!finish_run()) return result;
    // An undo that makes the same calls as one swept already meets the same
    // second faults.
    if (!swept_undos.insert(signature).second) continue;
    ++result.distinct_undos;

    for (const NamedCall& second : seconds) {
      SCOPED_TRACE("second fault: " + second.description);
      prepare();
      // Each second fault needs a fresh failing run. The first fault is armed again and then
      // cleared before the undo, so it cannot also hit the undo's calls.
      inject(first);
      const bool run_result = sweep.act();
      win32::fault::ClearAll();
      EXPECT_FALSE(run_result) << "the first fault no longer fails the run";
      // Counted from the start of the undo.
      inject(second);
      sweep.undo();
      ++result.second_fault_runs;
      if (!finish_run()) return result;
    }
  }
  return result;
}

}  // namespace installer::test
