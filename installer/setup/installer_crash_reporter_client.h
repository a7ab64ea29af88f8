// The set-up's answers to a crash handler's questions about the product.
// Installed at start-up; nothing in the set-up starts a handler, so in
// practice it answers only tests.
#ifndef INSTALLER_SETUP_INSTALLER_CRASH_REPORTER_CLIENT_H_
#define INSTALLER_SETUP_INSTALLER_CRASH_REPORTER_CLIENT_H_

#include <string>

#include "components/crash_reporting/crash_reporting_client.h"

namespace installer {

class InstallerCrashReporterClient
    : public crash_reporting::CrashReportingClient {
 public:
  InstallerCrashReporterClient();
  ~InstallerCrashReporterClient() override;

  void GetProductNameAndVersion(const std::u16string& exe_path,
                                std::u16string* product_name,
                                std::u16string* version,
                                std::u16string* special_build,
                                std::u16string* channel_name) override;
  bool UsesOwnDumpDirectory() override;
  bool GetCrashDumpLocation(std::u16string* crash_dir) override;
  bool IsRunningHeadless() override;
  bool IsInUsageStatsSample() override;
  bool GetMetricsReportingPolicy(bool* enabled) override;
  bool CollectsAttachments() override;
};

}  // namespace installer

#endif  // INSTALLER_SETUP_INSTALLER_CRASH_REPORTER_CLIENT_H_
