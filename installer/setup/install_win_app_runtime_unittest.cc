/*
 * Tests TriggerInstallationOn against the test machine's Store and package dependency records,
 * using histogram samples, captured logs and the recorded requests and dependencies as evidence.
 * The fixture resets that state before and after each test. Its destructor first waits for pending
 * Store completions, so a late handler cannot outlive its test. The cases cover the release gate,
 * a started install at both install levels, every way the Store's answer can fail, a failing
 * dependency call, and an answer that arrives after the time-out.
 */
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/files/file_path.h"
#include "base/metrics/test/histogram_tester.h"
#include "base/time/time.h"
#include "installer/setup/install_win_app_runtime.h"
#include "installer/util/test/log_capture.h"
#include "win32/combase/app_install_control.h"
#include "win32/errors.h"
#include "win32/kernelbase/package_dependency.h"
#include "win32/test/scoped_machine.h"

namespace installer {
namespace {

using base::win::WindowsVersion;

constexpr char kManagerResult[] =
    "Setup.Install.WinAppRuntime.ActivateManager.Result";
constexpr char kOptionsResult[] =
    "Setup.Install.WinAppRuntime.ActivateOptions.Result";
constexpr char kStartResult[] =
    "Setup.Install.WinAppRuntime.StartInstall.Result";
constexpr char kWaitResult[] =
    "Setup.Install.WinAppRuntime.WaitForStartInstall.Result";
constexpr char kWaitTiming[] =
    "Setup.Install.WinAppRuntime.WaitForStartInstall.TimingMs";
constexpr char kTryCreateError[] =
    "WebNN.ORT.TryCreatePackageDependency.ErrorResult";

constexpr win32::HRESULT kCancelled = static_cast<win32::HRESULT>(0x800704C7);
// This must equal the value the code records when its wait times out.
constexpr win32::HRESULT kTimeout = static_cast<win32::HRESULT>(0x80070102);
constexpr win32::HRESULT kRpcFailed = static_cast<win32::HRESULT>(0x800706BE);

// Passed as the dependency's lifetime artifact and checked again in the record that gets created.
const base::FilePath kVersionDir(u"C:\\Program Files\\QUISK\\1.0.100.1");

class WinAppRuntimeTest : public win32::test::MachineTest {
 protected:
  WinAppRuntimeTest() { Reset(); }
  // Waits first, so that handlers still running on Store threads finish before the state they
  // touch is reset.
  ~WinAppRuntimeTest() override {
    win32::WaitForStoreCompletionsForTesting();
    Reset();
  }
  static void Reset() {
    win32::ResetStoreForTesting();
    win32::ResetPackageDependenciesForTesting();
  }

  // The samples of the wait's result histogram, in increasing order.
  static std::vector<int> WaitResults(const base::HistogramTester& tester) {
    // Repeats each bucket's min once per sample. For example, one sample each of kTimeout and 0
    // gives {kTimeout, 0}, because kTimeout is negative as an int and sorts first.
    std::vector<int> samples;
    for (const auto& bucket : tester.GetAllSamples(kWaitResult)) {
      for (int i = 0; i < bucket.count; ++i) samples.push_back(bucket.min);
    }
    return samples;
  }
};

TEST_F(WinAppRuntimeTest, OlderWindowsDoesNothing) {
  base::HistogramTester tester;
  // Build 22631 is below the gate, so even the manager is never activated and no histogram
  // receives a sample.
  TriggerInstallationOn(WindowsVersion::kWin11Build22631, true, kVersionDir);
  EXPECT_TRUE(win32::StoreInstallRequestsForTesting().empty());
  for (const char* name : {kManagerResult, kOptionsResult, kStartResult,
                           kWaitResult, kWaitTiming}) {
    EXPECT_EQ(tester.GetTotalCount(name), 0) << name;
  }
  EXPECT_TRUE(win32::PackageDependenciesForTesting().empty());
}

// The dependency lasts while the version directory exists, and is the
// machine's for a machine-wide install.
TEST_F(WinAppRuntimeTest, StartedInstallCreatesTheDependency) {
  for (bool system_level : {true, false}) {
    SCOPED_TRACE(system_level);
    // Each iteration resets the state, so the second run's request and dependency lists do not
    // include the first run's.
    Reset();
    base::HistogramTester tester;
    TriggerInstallationOn(WindowsVersion::kWin11Build26100, system_level,
                          kVersionDir);
    // The handler runs on a Store thread; waiting for it makes the dependency and the wait result
    // visible before the checks run.
    win32::WaitForStoreCompletionsForTesting();

    const std::vector<win32::StoreInstallRequest> requests =
        win32::StoreInstallRequestsForTesting();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].product_id, u"9NRZT3Q9R3DL");
    // The null catalog, flight and client ids arrive as empty strings.
    EXPECT_EQ(requests[0].catalog_id, u"");
    EXPECT_EQ(requests[0].flight_id, u"");
    EXPECT_EQ(requests[0].client_id, u"");
    EXPECT_EQ(requests[0].install_for_all_users, system_level);

    const std::vector<win32::PackageDependencyRecord> dependencies =
        win32::PackageDependenciesForTesting();
    ASSERT_EQ(dependencies.size(), 1u);
    EXPECT_EQ(dependencies[0].package_family_name,
              u"Microsoft.WindowsAppRuntime.2_8wekyb3d8bbwe");
    EXPECT_EQ(dependencies[0].min_version, 0x0002000000010000u);
    EXPECT_EQ(dependencies[0].architectures, 0);
    EXPECT_EQ(dependencies[0].lifetime_kind, 1);
    EXPECT_EQ(dependencies[0].lifetime_artifact, kVersionDir.value());
    // 3 for a machine-wide install and 1 otherwise, passed unchanged through
    // CreatePackageDependency.
    EXPECT_EQ(dependencies[0].options, system_level ? 3 : 1);
    EXPECT_FALSE(dependencies[0].user_given);

    EXPECT_EQ(tester.GetBucketCount(kManagerResult, 0), 1);
    EXPECT_EQ(tester.GetBucketCount(kOptionsResult, 0), 1);
    EXPECT_EQ(tester.GetBucketCount(kStartResult, 0), 1);
    EXPECT_EQ(WaitResults(tester), std::vector<int>{0});
    EXPECT_EQ(tester.GetTotalCount(kWaitTiming), 1);
    // Zero live objects shows that every Store object was released, including the handler's final
    // delete.
    EXPECT_EQ(win32::LiveStoreObjectsForTesting(), 0);
  }
}

// One Store behaviour, together with the wait result and the log text it must produce.
struct OutcomeCase {
  const char* name;
  win32::StoreBehaviorForTesting store;
  // The wait's result; none when the run stops before the wait.
  std::optional<win32::HRESULT> wait_result;
  const char* log;
};

// Every way the Store can answer without a started install: the failure is
// logged and recorded, no dependency is made, and the run goes on. Failing
// reads on the completion thread are among them: they end as the wait's
// result, never the process.
TEST_F(WinAppRuntimeTest, FailuresAreRecordedAndNothingDepends) {
  // Builds a default behaviour and applies one change to it, so each case differs from a normal
  // start in exactly one way.
  auto store = [](auto change) {
    win32::StoreBehaviorForTesting behavior;
    change(behavior);
    return behavior;
  };
  // The last three cases stop before the wait, so they record no wait result. A refused handler
  // also stops before the wait, yet it still records its failure as the wait's result.
  const OutcomeCase kCases[] = {
      {"no matching item", store([](auto& b) {
         // Two ids, neither equal to the runtime's; only an exact product id match counts as a
         // start.
         b.item_ids = std::vector<std::u16string>{u"9NRZT3Q9R3DX", u"OTHER"};
       }),
       win32::E_FAIL,
       "The async operation completed but no matching install item was "
       "found."},
      {"empty list",
       store([](auto& b) { b.item_ids = std::vector<std::u16string>(); }),
       win32::E_FAIL, "no matching install item"},
      {"cancelled", store([](auto& b) {
         // Canceled and Error both take the error-code path, so the recorded result is the
         // operation's own code.
         b.status = win32::AsyncStatus_Canceled;
         b.error_code = kCancelled;
       }),
       kCancelled, "Failed to complete the async operation. Error: "},
      {"error", store([](auto& b) {
         b.status = win32::AsyncStatus_Error;
         b.error_code = kRpcFailed;
       }),
       kRpcFailed, "Failed to complete the async operation. Error: "},
      {"results unreadable", store([](auto& b) { b.get_results = kRpcFailed; }),
       kRpcFailed, "Failed to get results from the async operation. Error: "},
      {"size unreadable", store([](auto& b) { b.get_size = kRpcFailed; }),
       kRpcFailed, "Failed to read the install items."},
      {"item unreadable", store([](auto& b) { b.get_at = kRpcFailed; }),
       kRpcFailed, "Failed to read install item 0."},
      {"product id unreadable",
       store([](auto& b) { b.get_product_id = kRpcFailed; }), kRpcFailed,
       "Failed to read the product id of install item 0."},
      {"no error interface", store([](auto& b) {
         b.status = win32::AsyncStatus_Error;
         // Without IAsyncInfo, the QueryInterface failure itself becomes the result.
         b.query_async_info = win32::E_NOINTERFACE;
       }),
       win32::E_NOINTERFACE,
       "Failed to read the error of the async operation."},
      {"error code unreadable", store([](auto& b) {
         b.status = win32::AsyncStatus_Canceled;
         b.get_error_code = kRpcFailed;
       }),
       kRpcFailed, "Failed to read the error of the async operation."},
      {"handler refused", store([](auto& b) { b.put_completed = kRpcFailed; }),
       kRpcFailed, "Failed to post the completed handler. Error: "},
      {"manager not activated",
       store([](auto& b) { b.activate_manager = win32::REGDB_E_CLASSNOTREG; }),
       std::nullopt, "Failed to activate IAppInstallManager instance. Error: "},
      {"options not activated",
       store([](auto& b) { b.activate_options = kRpcFailed; }), std::nullopt,
       "Failed to activate IAppInstallOptions instance. Error: "},
      {"install not started",
       store([](auto& b) { b.start_install = kRpcFailed; }), std::nullopt,
       "Failed to start Windows App Runtime installation. Error: "},
  };
  for (const OutcomeCase& c : kCases) {
    SCOPED_TRACE(c.name);
    Reset();
    win32::SetStoreBehaviorForTesting(c.store);
    base::HistogramTester tester;
    test::LogCapture log;
    const base::TimeTicks start = base::TimeTicks::Now();
    TriggerInstallationOn(WindowsVersion::kWin11Build26100, true, kVersionDir);
    win32::WaitForStoreCompletionsForTesting();
    // The handler signalled: nobody waited for the time-out.
    EXPECT_LT(base::TimeTicks::Now() - start, base::Seconds(5));
    EXPECT_EQ(WaitResults(tester), c.wait_result
                                       ? std::vector<int>{*c.wait_result}
                                       : std::vector<int>());
    EXPECT_TRUE(log.Contains(c.log));
    // No case reaches S_OK, so no dependency creation is ever attempted.
    EXPECT_TRUE(win32::PackageDependenciesForTesting().empty());
    EXPECT_EQ(win32::LiveStoreObjectsForTesting(), 0);
  }
}

TEST_F(WinAppRuntimeTest, FailedDependencyIsRecorded) {
  // Makes every dependency creation fail with E_ACCESSDENIED, while the Store still reports a
  // start.
  win32::ResetPackageDependenciesForTesting(win32::E_ACCESSDENIED);
  base::HistogramTester tester;
  test::LogCapture log;
  TriggerInstallationOn(WindowsVersion::kWin11Build26100, false, kVersionDir);
  win32::WaitForStoreCompletionsForTesting();
  // The wait still records S_OK; the dependency failure shows only in its own histogram and in the
  // log.
  EXPECT_EQ(WaitResults(tester), std::vector<int>{0});
  EXPECT_EQ(tester.GetBucketCount(kTryCreateError, win32::E_ACCESSDENIED), 1);
  EXPECT_TRUE(
      log.Contains("Failed to create package dependency for Windows App "
                   "Runtime."));
}

// The Store answers after the waiter gave up: the waiter records its
// time-out, and the handler still records the start and makes the
// dependency.
TEST_F(WinAppRuntimeTest, LateAcknowledgementStillCreatesTheDependency) {
  win32::StoreBehaviorForTesting late;
  // Twelve seconds is past the ten-second wait, so the waiter returns after between 10 and 12
  // seconds, with nothing created yet.
  late.delay_ms = 12000;
  win32::SetStoreBehaviorForTesting(late);
  base::HistogramTester tester;
  test::LogCapture log;
  const base::TimeTicks start = base::TimeTicks::Now();
  TriggerInstallationOn(WindowsVersion::kWin11Build26100, true, kVersionDir);
  const base::TimeDelta waited = base::TimeTicks::Now() - start;
  EXPECT_GE(waited, base::Seconds(10));
  EXPECT_LT(waited, base::Seconds(12));
  EXPECT_EQ(WaitResults(tester), std::vector<int>{kTimeout});
  EXPECT_TRUE(
      log.Contains("Timed out when waiting for the completed handler."));
  EXPECT_EQ(tester.GetTotalCount(kWaitTiming), 1);
  // The handler has not run at this point, so no dependency exists yet.
  EXPECT_TRUE(win32::PackageDependenciesForTesting().empty());

  win32::WaitForStoreCompletionsForTesting();
  // Once the late handler has run, the histogram holds both the waiter's time-out and the
  // handler's S_OK, sorted with the negative kTimeout first.
  EXPECT_EQ(WaitResults(tester), (std::vector<int>{kTimeout, 0}));
  ASSERT_EQ(win32::PackageDependenciesForTesting().size(), 1u);
  // The system-level options, 3, reach the dependency even though the waiter had already left.
  EXPECT_EQ(win32::PackageDependenciesForTesting()[0].options, 3);
  EXPECT_EQ(win32::LiveStoreObjectsForTesting(), 0);
}

}  // namespace
}  // namespace installer
