// A machine-wide install or update whose rollback is itself hit by a fault
// reports that rollback complete exactly when the machine is as it was:
// Active Setup, the elevation and tracing services with their COM
// registration, the visual-elements manifest and the firewall rule are among
// what its items undo.
//
// The sweep fails every platform call of the install list once and, for each
// first fault that fails the list, the calls of its rollback that those items
// make, one at a time.
#include <algorithm>
#include <memory>
#include <regex>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "base/command_line.h"
#include "base/files/file_path.h"
#include "base/files/file_util.h"
#include "base/strings/string_util.h"
#include "base/strings/utf_string_conversions.h"
#include "base/version.h"
#include "base/win/registry.h"
#include "installer/product/install_details.h"
#include "installer/setup/install_worker.h"
#include "installer/setup/setup_util.h"
#include "installer/setup/test/install_fixture.h"
#include "installer/util/install_service_work_item.h"
#include "installer/util/localized_strings.h"
#include "installer/util/test/fault_sweep.h"
#include "installer/util/test/machine_snapshot.h"
#include "installer/util/work_item.h"
#include "installer/util/work_item_list.h"
#include "win32/advapi32/registry.h"
#include "win32/advapi32/service.h"
#include "win32/errors.h"
#include "win32/test/machine_access.h"
#include "win32/test/scoped_machine.h"

namespace installer {
namespace {

using base::FilePath;

constexpr char16_t kServicesKey[] = u"SYSTEM\\CurrentControlSet\\Services";
constexpr char16_t kFirewallRulesKey[] =
    u"SYSTEM\\CurrentControlSet\\Services\\SharedAccess\\Parameters\\"
    u"FirewallPolicy\\FirewallRules";
// "Provides system tracing services for $1. ..."
constexpr int kTracingServiceDescriptionId = 3158;
// What an older browser left in Active Setup's "Version".
constexpr char16_t kOldActiveSetupVersion[] = u"42,0,0,7";

enum class Road { kFirstInstall, kUpdate };

std::string RoadName(Road road) {
  return road == Road::kFirstInstall ? "FirstInstall" : "Update";
}

bool ContainsText(std::u16string_view text, std::u16string_view part) {
  return base::ToLowerASCII(text).find(base::ToLowerASCII(part)) !=
         std::u16string::npos;
}

// The values of |path| under HKEY_LOCAL_MACHINE: name, type and data.
struct SavedValue {
  std::u16string name;
  win32::DWORD type;
  std::string data;
};

std::vector<SavedValue> SaveValues(const std::u16string& path) {
  std::vector<SavedValue> values;
  for (base::win::RegistryValueIterator value(win32::HKEY_LOCAL_MACHINE,
                                              path.c_str());
       value.Valid(); ++value) {
    values.push_back({value.Name(), value.Type(),
                      std::string(reinterpret_cast<const char*>(value.Value()),
                                  value.ValueSize())});
  }
  // The walk goes from the last value down.
  std::reverse(values.begin(), values.end());
  return values;
}

// Replaces the values of |path| by |values|.
void RestoreValues(const std::u16string& path,
                   const std::vector<SavedValue>& values) {
  base::win::RegistryKey key(win32::HKEY_LOCAL_MACHINE, path.c_str(),
                             win32::KEY_ALL_ACCESS);
  ASSERT_TRUE(key.Valid());
  for (const SavedValue& value : SaveValues(path)) {
    ASSERT_EQ(key.DeleteValue(value.name.c_str()), win32::ERROR_SUCCESS);
  }
  for (const SavedValue& value : values) {
    ASSERT_EQ(key.WriteValue(value.name.c_str(), value.data.data(),
                             static_cast<win32::DWORD>(value.data.size()),
                             value.type),
              win32::ERROR_SUCCESS);
  }
}

class MachineRollbackReportTest
    : public test::InstallFixture,
      public ::testing::WithParamInterface<std::tuple<Road, int>> {
 protected:
  Road road() const { return std::get<0>(GetParam()); }

  // A machine of its own with, for an update, version 1.0.0.0 installed
  // machine-wide with its manifest, the tracing service and an Active Setup
  // version of an older browser; and the unpacked 2.0.0.0 with its visual
  // elements.
  void PrepareMachine() {
    machine_.reset();
    machine_ = std::make_unique<win32::test::ScopedMachine>();
    InitStates({.system_level = true});
    // Every machine has the 32-bit view of the classes and the firewall's
    // rule store.
    for (const char16_t* key :
         {u"Software\\Classes\\Wow6432Node", kFirewallRulesKey}) {
      base::win::RegistryKey(win32::HKEY_LOCAL_MACHINE, key,
                             win32::KEY_SET_VALUE);
    }
    if (road() == Road::kUpdate) {
      ASSERT_TRUE(
          base::CreateDirectory(source_.Append(u"1.0.0.0\\VisualElements")));
      InstallVersion("1.0.0.0");
      // The tracing service as the older version registered it.
      const win32::GUID clsids[] = {*InstallModeTracingClsid()};
      const win32::GUID iids[] = {*InstallModeTracingIid()};
      const win32::GUID legacy_iids[] = {InstallModeTracingIid2()};
      InstallServiceWorkItem tracing(
          GetTracingServiceName(), GetTracingServiceDisplayName(),
          GetLocalizedStringF(kTracingServiceDescriptionId,
                              {InstallModeAppName()}),
          win32::SERVICE_DEMAND_START,
          base::CommandLine(
              GetTracingServicePath(target_, base::Version("1.0.0.0"))),
          base::CommandLine{FilePath()}, GetProductStateKeyPath(), clsids, iids,
          legacy_iids);
      ASSERT_TRUE(tracing.Do());
      base::win::RegistryKey key(win32::HKEY_LOCAL_MACHINE,
                                 GetActiveSetupKeyPath().c_str(),
                                 win32::KEY_SET_VALUE);
      ASSERT_EQ(key.WriteValue(u"Version", kOldActiveSetupVersion),
                win32::ERROR_SUCCESS);
      InitStates({.system_level = true});
      // Each machine's install stores the browser's rule under a key of its
      // own: every machine the sweep makes gets the first one's.
      if (firewall_rules_.empty())
        firewall_rules_ = SaveValues(kFirewallRulesKey);
      RestoreValues(kFirewallRulesKey, firewall_rules_);
    }
    MakeSource("2.0.0.0");
    ASSERT_TRUE(
        base::CreateDirectory(source_.Append(u"2.0.0.0\\VisualElements")));
    MakeContext("2.0.0.0");
  }

  test::SnapshotScope Scope() const {
    test::SnapshotScope scope = ProductScope();
    for (const std::u16string& key :
         {GetActiveSetupKeyPath(), std::u16string(u"Software\\Classes"),
          GetWerHelperRegistryPath(), std::u16string(kServicesKey)}) {
      scope.keys.push_back({win32::HKEY_LOCAL_MACHINE, key});
    }
    return scope;
  }

  std::unique_ptr<win32::test::ScopedMachine> machine_;
  std::vector<SavedValue> firewall_rules_;
};

// The calls that the wrapped and custom items make in a rollback: the
// service manager's and the firewall's, the manifest's deletion, and the
// registry calls on Active Setup's version, on the services' COM server
// entries and on their recorded names. (The plain registry and file items
// have sweeps of their own; a narrow choice keeps the undos to sweep few.)
bool IsSecondFault(const win32::fault::CheckedCall& call) {
  const std::string& name = call.call;
  const std::u16string& argument = call.argument;
  auto ends_with = [&](const std::u16string& end) {
    return base::EndsWith(argument, u"\\" + end,
                          base::CompareCase::kInsensitiveASCII);
  };
  if (name.rfind("Reg", 0) == 0) {
    return (ContainsText(argument, u"\\Active Setup\\") &&
            ends_with(u"Version")) ||
           ends_with(u"LocalService") || ends_with(GetElevationServiceName()) ||
           ends_with(GetTracingServiceName());
  }
  if (name.find("Service") != std::string::npos ||
      name.rfind("INetFw", 0) == 0) {
    return true;
  }
  return name == "DeleteFileW" &&
         ContainsText(argument, u"VisualElementsManifest");
}

constexpr int kShards = 12;

TEST_P(MachineRollbackReportTest, RollbackReportedCompleteRestoresEverything) {
  PrepareMachine();
  const test::SnapshotScope scope = Scope();
  const std::vector<std::string> before = test::TakeSnapshot(scope);
  std::unique_ptr<WorkItemList> list;
  bool rolled_back = false;
  bool complete = true;
  int incomplete = 0;
  test::DoubleFaultSweep sweep;
  sweep.prepare = [&] {
    list = WorkItem::CreateWorkItemList();
    AddInstallWorkItems(*context_, list.get());
    rolled_back = false;
  };
  sweep.act = [&] { return list->Do(); };
  sweep.undo = [&] {
    list->Rollback();
    rolled_back = true;
  };
  sweep.settle = [&] {
    complete = list->rollback_complete();
    list.reset();
  };
  sweep.check = [&] {
    if (!rolled_back) return;
    if (!complete) ++incomplete;
    test::ExpectRollbackReportMatchesMachine(before, scope, complete);
  };
  sweep.reset = [&] { PrepareMachine(); };
  sweep.second_fault_filter = &IsSecondFault;
  // Backup folders and fallback service names are made afresh on each run.
  sweep.undo_call_key = [](const win32::fault::CheckedCall& call) {
    static const std::regex kFresh(
        R"(\\Temp\\[^\\\n]+|(elevation|tracing)service[0-9a-f]+)",
        std::regex::icase);
    return std::regex_replace(
        call.call + " " + base::UTF16ToUTF8(call.argument), kFresh, "*");
  };
  sweep.scope = scope;
  // One failing call at a time: failing the calls after it too would make the
  // plain items next to a wrapped one report for it.
  sweep.repeats = 1;
  sweep.shard = {.index = std::get<1>(GetParam()), .count = kShards};
  const test::DoubleFaultSweepResult result = test::SweepDoubleFaults(sweep);
  EXPECT_GT(result.failed_first_runs, 0);
  EXPECT_GT(result.second_fault_runs, 0);
  EXPECT_GT(incomplete, 0);
  RecordProperty("failed_first_runs", result.failed_first_runs);
  RecordProperty("second_fault_runs", result.second_fault_runs);
  RecordProperty("distinct_undos", result.distinct_undos);
  RecordProperty("resets", result.resets);
}

INSTANTIATE_TEST_SUITE_P(
    Shards, MachineRollbackReportTest,
    ::testing::Combine(::testing::Values(Road::kFirstInstall, Road::kUpdate),
                       ::testing::Range(0, kShards)),
    [](const ::testing::TestParamInfo<std::tuple<Road, int>>& info) {
      return RoadName(std::get<0>(info.param)) +
             std::to_string(std::get<1>(info.param));
    });

}  // namespace
}  // namespace installer
