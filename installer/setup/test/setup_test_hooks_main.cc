// The test hooks of the set-up. This file is linked, beside the set-up's own
// entry, into a second copy of the program (test_hooks/setup.exe) that only
// tests start; the shipped setup.exe holds none of it. Each hook is set up
// before main and is driven by an environment setting:
//
//   QUISK_SETUP_HEAP_PROBE=<host path>  writes "1" to the file when a block
//       that the program allocates comes from the allocator's main root
//       (the shim is the program's heap), "0" otherwise.
//   QUISK_TEST_FAIL_WORK_ITEM=<n>  the n-th work item (from 1) to finish its
//       work in this process, among those whose failure would count, reports
//       failure after doing its work, so that a whole install can be rolled
//       back from each of its items in turn. Unset or not a positive
//       number: no item fails.
#include <stdio.h>
#include <stdlib.h>

#include <atomic>
#include <memory>
#include <optional>
#include <string>

#include "base/environment.h"
#include "base/strings/string_number_conversions.h"
#include "corvane/dispatch.h"
#include "installer/util/work_item.h"

namespace {

bool FailsThisWorkItem() {
  // Read on first use: the process's environment is the platform's by then.
  static const int target = [] {
    int value = 0;
    const std::optional<std::string> text =
        base::Environment::Create()->GetVar("QUISK_TEST_FAIL_WORK_ITEM");
    if (!text || !base::StringToInt(*text, &value)) return 0;
    return value;
  }();
  if (target <= 0) return false;
  static std::atomic<int> finished{0};
  return finished.fetch_add(1) + 1 == target;
}

void ProbeHeap() {
  const char* probe = getenv("QUISK_SETUP_HEAP_PROBE");
  if (!probe) return;
  auto block = std::make_unique<char[]>(64);
  if (FILE* file = fopen(probe, "we")) {
    fprintf(file, "%d", corvane::shim::IsFromMainRoot(block.get()) ? 1 : 0);
    fclose(file);
  }
}

[[maybe_unused]] const bool g_hooks_installed = [] {
  ProbeHeap();
  installer::SetWorkItemFailureHookForTesting(&FailsThisWorkItem);
  return true;
}();

}  // namespace
