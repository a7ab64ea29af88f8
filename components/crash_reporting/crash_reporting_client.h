// The process's crash-reporter client: the questions a crash handler set up
// in this process would ask about the product (name and version, where
// dumps go, whether reporting is allowed). The default answers are
// constants; a program installs its own client once, at start-up, and it
// lives until the process ends.
#ifndef COMPONENTS_CRASH_REPORTING_CRASH_REPORTING_CLIENT_H_
#define COMPONENTS_CRASH_REPORTING_CRASH_REPORTING_CLIENT_H_

#include <string>
#include <vector>

#include "base/files/file_path.h"

namespace crash_reporting {

// The order of the virtual functions is part of the interface: a handler
// built separately calls them through the table.
class CrashReportingClient {
 public:
  CrashReportingClient() = default;
  CrashReportingClient(const CrashReportingClient&) = delete;
  CrashReportingClient& operator=(const CrashReportingClient&) = delete;
  virtual ~CrashReportingClient();

  // Whether reports are taken for a service process rather than this one.
  virtual bool ReportsForServiceProcess();
  // The product's name, version, special-build text and channel for the
  // executable at |exe_path|. The default leaves all of them alone.
  virtual void GetProductNameAndVersion(const std::u16string& exe_path,
                                        std::u16string* product_name,
                                        std::u16string* version,
                                        std::u16string* special_build,
                                        std::u16string* channel_name);
  // A log file whose tail goes into reports; empty for none.
  virtual std::u16string GetReporterLogFileName();
  // Whether dumps go to the client's own directory (GetCrashDumpLocation).
  virtual bool UsesOwnDumpDirectory();
  // The directory for dumps; false when the client has none.
  virtual bool GetCrashDumpLocation(std::u16string* crash_dir);
  virtual bool IsBrowserProcess();
  // Called once a handler is running for this process.
  virtual void OnHandlerStarted();
  // Whether no one is present to be shown anything.
  virtual bool IsRunningHeadless();
  virtual bool ReportingIsForced();
  // Whether this installation is in the sample that sends usage statistics.
  virtual bool IsInUsageStatsSample();
  // The reporting policy set by an administrator: true when one is set,
  // then |enabled| holds it.
  virtual bool GetMetricsReportingPolicy(bool* enabled);
  // Where reports go when not to the default place; empty for the default.
  virtual std::u16string GetUploadUrlOverride();
  virtual bool IsRunningUnattendedTest();
  // Whether reports carry the attachment files given at start-up.
  virtual bool CollectsAttachments();
};

// Makes |client| the process's client; it is never freed.
void SetCrashReportingClient(CrashReportingClient* client);
// Null until a client is set.
CrashReportingClient* GetCrashReportingClient();

// Starts crash reporting with a handler inside this executable. There is no
// such handler in this system: it starts nothing and answers false.
bool StartCrashReportingWithEmbeddedHandler(
    bool initial_client, const std::string& process_type,
    const std::string& user_data_dir, const base::FilePath& exe_path,
    const std::vector<base::FilePath>& attachments);

}  // namespace crash_reporting

#endif  // COMPONENTS_CRASH_REPORTING_CRASH_REPORTING_CLIENT_H_
