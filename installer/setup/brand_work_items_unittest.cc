/*
 * Checks the two brand-code mappings against tables of inputs and expected answers, then runs
 * AddBrandWorkItems end to end. The fixture writes a brand, a DM token or an enrollment token into
 * the registry, builds and runs a work item list, and reads the brand back. The device's managed
 * state is driven by the environment variable named by win32::kDomainMemberVariable, with the
 * managed-device state reset around each test and once mid-test so a changed variable is seen. The
 * cases cover the device mapping, rollback, which token forms count as cloud management, and both
 * mappings together.
 */
#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "base/strings/utf_string_conversions.h"
#include "base/win/registry.h"
#include "base/win/win_util.h"
#include "installer/product/install_details.h"
#include "installer/setup/brand_work_items.h"
#include "installer/setup/test/install_fixture.h"
#include "installer/util/install_util.h"
#include "installer/util/work_item.h"
#include "installer/util/work_item_list.h"
#include "win32/advapi32/registry.h"
#include "win32/errors.h"
#include "win32/shlwapi/os_query.h"

namespace installer {
namespace {

TEST(BrandMappingTest, ManagedDevicePairs) {
  // Each row is a brand, the device's state and the expected result; an empty expected string
  // means no rewrite, either because the brand already fits or because it has no counterpart.
  struct Case {
    const char16_t* brand;
    bool managed;
    const char16_t* expected;
  } cases[] = {
      {u"QXDA", true, u"QXDM"},
      {u"QXDM", false, u"QXDA"},
      {u"QXPA", true, u"QXPM"},
      // Already right for the device.
      {u"QXDA", false, u""},
      {u"QXDM", true, u""},
      // Unknown, and case matters.
      {u"ABCD", true, u""},
      {u"qxda", true, u""},
  };
  for (const Case& c : cases) {
    // The streamed brand and flag name the failing row, which the loop would otherwise hide.
    EXPECT_EQ(MapBrandForManagedDevice(c.brand, c.managed), c.expected)
        << base::UTF16ToUTF8(c.brand) << " " << c.managed;
  }
}

TEST(BrandMappingTest, CloudManagementPrefixes) {
  // In every expected rewrite only the first three letters differ from the input, e.g. QXGB
  // becomes QXHB under cloud management and QXHB goes back to QXGB without it.
  struct Case {
    const char16_t* brand;
    bool cloud_managed;
    const char16_t* expected;
  } cases[] = {
      // The first three letters change, the fourth stays.
      {u"QXGB", true, u"QXHB"},
      {u"QXHB", false, u"QXGB"},
      {u"QZA7", true, u"QZB7"},
      {u"QZB7", false, u"QZA7"},
      {u"QXGB", false, u""},
      {u"QXHB", true, u""},
      // The one code that keeps its prefix.
      {u"QXGZ", true, u""},
      // Only four-letter codes map.
      {u"QXGBB", true, u""},
      {u"QXG", true, u""},
      {u"", true, u""},
      {u"qxgb", true, u""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(MapBrandForCloudManagement(c.brand, c.cloud_managed), c.expected)
        << base::UTF16ToUTF8(c.brand) << " " << c.cloud_managed;
  }
}

// The managed-device state is reset in both SetUp and TearDown, so a test does not start with
// state left by the one before.
class BrandWorkItemsTest : public test::InstallFixture {
 protected:
  void SetUp() override {
    base::win::internal::ResetManagedDeviceStateForTesting();
  }
  void TearDown() override {
    // Unset before the reset, so the next computation of the state does not see the variable.
    unsetenv(win32::kDomainMemberVariable);
    base::win::internal::ResetManagedDeviceStateForTesting();
  }

  void WriteBrand(const char16_t* brand) {
    base::win::RegistryKey key;
    // Creates the product state key when absent, so a brand can be written before anything else
    // has made the key.
    ASSERT_EQ(key.Create(installer_state_->root_key(),
                         GetProductStateKeyPath().c_str(),
                         win32::KEY_SET_VALUE | win32::KEY_WOW64_32KEY),
              win32::ERROR_SUCCESS);
    ASSERT_EQ(key.WriteValue(u"brand", brand), win32::ERROR_SUCCESS);
  }

  // Takes the registry type explicitly, so rows can store a token as REG_BINARY or as another type
  // such as REG_SZ.
  void WriteDmToken(const std::string& bytes, win32::DWORD type) {
    auto [key, name] = InstallUtil::OpenDmTokenRegistryKey(
        /*read_only=*/false, /*browser_location=*/false);
    ASSERT_TRUE(key.Valid());
    ASSERT_EQ(key.WriteValue(name.c_str(), bytes.data(),
                             static_cast<win32::DWORD>(bytes.size()), type),
              win32::ERROR_SUCCESS);
  }

  // Writes to the first of the enrollment-token locations InstallUtil lists, under
  // HKEY_LOCAL_MACHINE, using the value name paired with that path.
  void WriteEnrollmentToken() {
    const auto paths =
        InstallUtil::GetCloudManagementEnrollmentTokenRegistryPaths();
    base::win::RegistryKey key;
    ASSERT_EQ(key.Create(win32::HKEY_LOCAL_MACHINE, paths[0].first.c_str(),
                         win32::KEY_SET_VALUE),
              win32::ERROR_SUCCESS);
    ASSERT_EQ(key.WriteValue(paths[0].second.c_str(), u"token"),
              win32::ERROR_SUCCESS);
  }

  // The brand after the list ran.
  std::string Run() {
    // A fresh list on each call, so a later Run starts from the brand an earlier Run left behind.
    auto list = WorkItem::CreateWorkItemList();
    AddBrandWorkItems(*installer_state_, list.get());
    EXPECT_TRUE(list->Do());
    return test::ProductStateValue(installer_state_->root_key(), u"brand");
  }
};

TEST_F(BrandWorkItemsTest, FollowsTheDevicesManagement) {
  InitStates({});
  // No brand: nothing, however the machine is managed.
  setenv(win32::kDomainMemberVariable, "1", 1);
  // With no brand value the list still succeeds and the read-back gives "missing", so no brand is
  // created.
  EXPECT_EQ(Run(), "missing");

  WriteBrand(u"QXDA");
  EXPECT_EQ(Run(), "QXDM");

  // No longer managed: back to the ordinary code.
  unsetenv(win32::kDomainMemberVariable);
  // Resetting makes the next Run compute the device state again from the now unset variable.
  base::win::internal::ResetManagedDeviceStateForTesting();
  EXPECT_EQ(Run(), "QXDA");

  // A code of neither table stays.
  WriteBrand(u"ABCD");
  // ABCD is in neither table, so both mappings return empty and the stored code is left as it is.
  EXPECT_EQ(Run(), "ABCD");
}

TEST_F(BrandWorkItemsTest, RollbackRestoresTheBrand) {
  InitStates({});
  setenv(win32::kDomainMemberVariable, "1", 1);
  WriteBrand(u"QXEA");
  auto list = WorkItem::CreateWorkItemList();
  AddBrandWorkItems(*installer_state_, list.get());
  ASSERT_TRUE(list->Do());
  EXPECT_EQ(test::ProductStateValue(installer_state_->root_key(), u"brand"),
            "QXEM");
  // Rollback after a successful Do puts back the value the list replaced, QXEA here.
  list->Rollback();
  EXPECT_EQ(test::ProductStateValue(installer_state_->root_key(), u"brand"),
            "QXEA");
}

TEST_F(BrandWorkItemsTest, CloudManagementTokens) {
  // Each row sets one token arrangement on a QXGB brand and expects QXHB when it counts as cloud
  // management: a REG_BINARY DM token counts even when blank or 700 bytes long, while the
  // INVALID_DM_TOKEN marker with surrounding whitespace and a REG_SZ value do not; an enrollment
  // token alone counts.
  struct Case {
    const char* name;
    std::string dm_token;  // Empty: none written.
    win32::DWORD type;
    bool enrollment_token;
    const char* expected;
  } cases[] = {
      {"no token", "", 0, false, "QXGB"},
      {"dm token", "abc", win32::REG_BINARY, false, "QXHB"},
      {"invalidated token", "  INVALID_DM_TOKEN\t\n", win32::REG_BINARY, false,
       "QXGB"},
      {"blank token", "   ", win32::REG_BINARY, false, "QXHB"},
      {"token of another type", "abc", win32::REG_SZ, false, "QXGB"},
      {"token above the first read", std::string(700, 'a'), win32::REG_BINARY,
       false, "QXHB"},
      {"enrollment token", "", 0, true, "QXHB"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case sets up a system-level install again before writing its brand.
    InitStates({.system_level = true});
    // Used only by the clean-up at the end of the loop.
    base::win::RegistryKey enrollment;
    WriteBrand(u"QXGB");
    if (!c.dm_token.empty()) WriteDmToken(c.dm_token, c.type);
    if (c.enrollment_token) WriteEnrollmentToken();
    EXPECT_EQ(Run(), c.expected);

    // Clear the tokens for the next case.
    auto [key, name] = InstallUtil::OpenDmTokenRegistryKey(false, false);
    key.DeleteValue(name.c_str());
    const auto paths =
        InstallUtil::GetCloudManagementEnrollmentTokenRegistryPaths();
    // The enrollment key may not exist, so a failed open simply skips the delete.
    if (enrollment.Open(win32::HKEY_LOCAL_MACHINE, paths[0].first.c_str(),
                        win32::KEY_SET_VALUE) == win32::ERROR_SUCCESS) {
      enrollment.DeleteValue(paths[0].second.c_str());
    }
  }
}

TEST_F(BrandWorkItemsTest, ManagedAndCloudMappingsCombine) {
  // The cloud mapping works on the code that the device mapping gave, and
  // its answer wins.
  InitStates({.system_level = true});
  setenv(win32::kDomainMemberVariable, "1", 1);
  WriteBrand(u"QXPA");
  EXPECT_EQ(Run(), "QXPM");
  // Writing QXPA again undoes the first Run, so the combined answer starts from QXPA: the device
  // mapping gives QXPM and the cloud mapping then turns that into QXRM.
  WriteBrand(u"QXPA");
  WriteEnrollmentToken();
  EXPECT_EQ(Run(), "QXRM");
}

}  // namespace
}  // namespace installer
