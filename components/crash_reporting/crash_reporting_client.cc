/*
 * Default answers of the crash-reporter client, plus the process-wide pointer to the installed
 * client. Every default is a constant or does nothing; only IsRunningHeadless and
 * IsInUsageStatsSample answer true. The embedded-handler start always fails without looking at its
 * arguments.
 */
#include "components/crash_reporting/crash_reporting_client.h"

#include <atomic>

namespace crash_reporting {

namespace {

// The release store and acquire load mean a thread that reads a non-null client also sees
// everything written to it before SetCrashReportingClient.
std::atomic<CrashReportingClient*> g_client{nullptr};

}  // namespace

CrashReportingClient::~CrashReportingClient() = default;

bool CrashReportingClient::ReportsForServiceProcess() { return false; }

void CrashReportingClient::GetProductNameAndVersion(
    const std::u16string& /*exe_path*/, std::u16string* /*product_name*/,
    std::u16string* /*version*/, std::u16string* /*special_build*/,
    std::u16string* /*channel_name*/) {}

std::u16string CrashReportingClient::GetReporterLogFileName() { return {}; }

bool CrashReportingClient::UsesOwnDumpDirectory() { return false; }

bool CrashReportingClient::GetCrashDumpLocation(std::u16string* /*crash_dir*/) {
  return false;
}

bool CrashReportingClient::IsBrowserProcess() { return false; }

void CrashReportingClient::OnHandlerStarted() {}

// By default no one is assumed present, so nothing would be shown.
bool CrashReportingClient::IsRunningHeadless() { return true; }

bool CrashReportingClient::ReportingIsForced() { return false; }

// By default the installation counts as in the sample.
bool CrashReportingClient::IsInUsageStatsSample() { return true; }

bool CrashReportingClient::GetMetricsReportingPolicy(bool* /*enabled*/) {
  return false;
}

std::u16string CrashReportingClient::GetUploadUrlOverride() { return {}; }

bool CrashReportingClient::IsRunningUnattendedTest() { return false; }

bool CrashReportingClient::CollectsAttachments() { return false; }

void SetCrashReportingClient(CrashReportingClient* client) {
  g_client.store(client, std::memory_order_release);
}

CrashReportingClient* GetCrashReportingClient() {
  return g_client.load(std::memory_order_acquire);
}

// Every argument is ignored; callers always get false.
bool StartCrashReportingWithEmbeddedHandler(
    bool /*initial_client*/, const std::string& /*process_type*/,
    const std::string& /*user_data_dir*/, const base::FilePath& /*exe_path*/,
    const std::vector<base::FilePath>& /*attachments*/) {
  return false;
}

}  // namespace crash_reporting
