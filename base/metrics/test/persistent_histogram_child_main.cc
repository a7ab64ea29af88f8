// A child process for the metrics-file tests: it starts and ends its
// histogram storage the way the set-up's start-up and exit do. Usage:
//   base_metrics_child <operation> <target directory>
// with <operation> one of
//   plain      records nothing of its own
//   install    records an installer status in "Setup.Install.Result"
//   uninstall  disables the storage, as an uninstall does
// The metrics file goes to <target directory>\SetupMetrics, which must
// exist. Exits 0, or 99 for a bad command line.
#include <string>

#include "base/files/file_path.h"
#include "base/metrics/histogram.h"
#include "base/metrics/histogram_base.h"
#include "base/metrics/persistent_histogram_storage.h"
#include "win32/test/machine_access.h"

int main(int argc, char** argv) {
  if (argc != 3) return 99;
  const std::string operation = argv[1];
  if (operation != "plain" && operation != "install" &&
      operation != "uninstall") {
    return 99;
  }
  base::PersistentHistogramStorage storage(
      "SetupMetrics",
      base::PersistentHistogramStorage::StorageDirManagement::kUseExisting);
  storage.SetStorageBaseDir(base::FilePath(win32::Utf8ToUtf16(argv[2])));
  if (operation == "install") {
    base::LinearHistogram::FactoryGet("Setup.Install.Result", 1, 80, 81,
                                      base::HistogramBase::kTargetedFlag)
        ->Add(7);
  } else if (operation == "uninstall") {
    storage.Disable();
  }
  return 0;
}
