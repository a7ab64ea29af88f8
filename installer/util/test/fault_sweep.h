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

}  // namespace installer::test

#endif  // INSTALLER_UTIL_TEST_FAULT_SWEEP_H_
