// Runs an operation once per platform call it makes, with that call failing
// through the platform layer's fault injection, and checks after each run
// that the machine is exactly as before. This is how a test shows that a
// work item, a list or a whole install undoes itself whatever fails.
#ifndef INSTALLER_UTIL_TEST_FAULT_SWEEP_H_
#define INSTALLER_UTIL_TEST_FAULT_SWEEP_H_

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "installer/util/test/machine_snapshot.h"
#include "win32/test/machine_access.h"
#include "win32/errors.h"
#include "win32/types.h"

namespace installer {
class WorkItem;
}  // namespace installer

namespace installer::test {

struct FaultSweepResult {
  // "<call> <argument>" of every platform call the clean run made, in
  // order; one faulty run was made for each.
  std::vector<std::string> calls;
  // How many of the faulty runs |act| reported as failed.
  int failed_runs = 0;
};

// Which of the faulty runs a sweep makes: those whose call's place among the
// recorded calls is |index| modulo |count|. A long sweep is split this way
// into tests that can run side by side; together they make every run.
struct SweepShard {
  int index = 0;
  int count = 1;
};

// Takes a snapshot of |scope|, then runs |act| (faults armed only while it
// runs) followed by |settle| (no faults armed): once cleanly, recording the
// platform calls |act| makes, then once per recorded call with that call
// failing with |error|. After each |settle| the snapshot must be as before
// (a gtest failure names the failing call). |act| returns whether the
// operation succeeded; the clean run must succeed. Heap allocations are not
// among the calls made to fail.
FaultSweepResult ExpectRestoredAfterEachFault(
    const std::function<bool()>& act, const std::function<void()>& settle,
    const SnapshotScope& scope, win32::DWORD error = win32::ERROR_ACCESS_DENIED,
    SweepShard shard = {});

// The form for work items and lists: each run builds a fresh item with
// |make_item|, does it, rolls it back (also after a Do that succeeded
// despite the fault) and destroys it.
FaultSweepResult ExpectRollbackRestoresAfterEachFault(
    const std::function<std::unique_ptr<WorkItem>()>& make_item,
    const SnapshotScope& scope, win32::DWORD error = win32::ERROR_ACCESS_DENIED,
    SweepShard shard = {});

// After a rollback: one that reported itself complete left |scope| as
// |before| (a gtest failure shows the difference), and one that reported
// itself incomplete did not leave it so (a gtest failure says so).
void ExpectRollbackReportMatchesMachine(const std::vector<std::string>& before,
                                        const SnapshotScope& scope,
                                        bool rollback_complete);

struct DoubleFaultSweepResult {
  // Runs made with a first fault that |act| reported as failed, and runs
  // made with a second fault during the undo that followed one of them.
  int failed_first_runs = 0;
  int second_fault_runs = 0;
  // Undos whose second faults were swept: first faults whose undo made the
  // same calls as an earlier one's are not swept again.
  int distinct_undos = 0;
  // Runs after which the machine was not as before and had to be reset.
  int resets = 0;
};

// What a double-fault sweep does, and how it judges each run.
struct DoubleFaultSweep {
  // Readies each run, with no fault armed (may be empty).
  std::function<void()> prepare;
  // The operation; returns whether it succeeded. Faults are armed only
  // while it runs, or while |undo| runs for the second fault.
  std::function<bool()> act;
  // Undoes a failed |act| (and cleans up after it as its caller would).
  std::function<void()> undo;
  // Ends a run that succeeded, or whose undo is over: no faults are armed.
  std::function<void()> settle;
  // Judges the machine after each run with faults; its gtest failures are
  // traced with the faults of the run.
  std::function<void()> check;
  // Brings the machine back to where the sweep began, after a run that left
  // it otherwise (a double fault may leave a rollback incomplete, on
  // purpose).
  std::function<void()> reset;
  // The second faults are the undo's calls for which this is true (all when
  // empty): a sweep may keep to the calls that can lose what it guards.
  std::function<bool(const win32::fault::CheckedCall&)> second_fault_filter;
  // How a call of the undo is known when undos are compared (the call's name
  // and argument when empty): one whose argument holds a name made afresh
  // on each run (a backup folder) should leave that name out.
  std::function<std::string(const win32::fault::CheckedCall&)> undo_call_key;
  SnapshotScope scope;
  win32::DWORD error = win32::ERROR_ACCESS_DENIED;
  // How many consecutive calls of its name each fault fails, from the one it
  // names on: 3 makes a call that is tried three times fail every try.
  int repeats = 1;
  // Shares out the first faults.
  SweepShard shard;
};

// Runs |act| once cleanly, recording its platform calls; then, for each one,
// runs it with that call failing. When |act| fails, it records the calls that
// |undo| makes (with no further fault) and then, for each of those, repeats
// the run with the same first fault and that call of |undo| failing (once for
// each distinct undo). After every run |check| judges the machine, which is
// then reset when it is not exactly as before.
DoubleFaultSweepResult SweepDoubleFaults(const DoubleFaultSweep& sweep);

}  // namespace installer::test

#endif  // INSTALLER_UTIL_TEST_FAULT_SWEEP_H_
