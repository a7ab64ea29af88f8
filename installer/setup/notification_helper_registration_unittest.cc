/*
 * Tests that the work items replace an earlier toast activator registration at the install's root
 * key and that rollback brings it back. Also tests that the probe tells an unregistered class from
 * a registered one, and that an empty helper path adds nothing. The fixture reads and writes the
 * LocalServer32 subkey directly through the registry.
 */
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "base/files/file_path.h"
#include "base/win/registry.h"
#include "installer/product/install_details.h"
#include "installer/setup/notification_helper_registration.h"
#include "installer/setup/test/install_fixture.h"
#include "installer/util/install_util.h"
#include "installer/util/test/log_capture.h"
#include "installer/util/work_item.h"
#include "installer/util/work_item_list.h"
#include "win32/advapi32/registry.h"
#include "win32/errors.h"

namespace installer {
namespace {

using base::FilePath;

class NotificationHelperTest : public test::InstallFixture {
 protected:
  std::u16string ServerKey() const {
    return InstallUtil::GetClsidKeyPath() + u"\\LocalServer32";
  }

  // Returns nullopt when either the key cannot be opened or the named value cannot be read, so a
  // deleted key and a missing value look alike.
  std::optional<std::u16string> ServerValue(win32::HKEY root,
                                            const char16_t* name) const {
    base::win::RegistryKey key;
    std::u16string value;
    if (key.Open(root, ServerKey().c_str(), win32::KEY_QUERY_VALUE) !=
            win32::ERROR_SUCCESS ||
        key.ReadValue(name, &value) != win32::ERROR_SUCCESS) {
      return std::nullopt;
    }
    return value;
  }

  // The extra "Leftover" value shows whether the whole key was deleted rather than only its values
  // overwritten. A view of 0 uses the process's default registry view.
  void WriteRegistration(win32::HKEY root, win32::DWORD view,
                         const char16_t* server) {
    base::win::RegistryKey key;
    ASSERT_EQ(
        key.Create(root, ServerKey().c_str(), win32::KEY_SET_VALUE | view),
        win32::ERROR_SUCCESS);
    ASSERT_EQ(key.WriteValue(u"", server), win32::ERROR_SUCCESS);
    ASSERT_EQ(key.WriteValue(u"Leftover", u"1"), win32::ERROR_SUCCESS);
  }
};

TEST_F(NotificationHelperTest, RegistersTheHelperAtTheInstallsLevel) {
  const FilePath helper(
      u"C:\\Program Files\\Quisk\\2.0.0.0\\notification_helper.exe");
  // Covers a user-level and a machine-level install. The root key follows the installer state
  // built for each.
  for (const bool system_level : {false, true}) {
    SCOPED_TRACE(system_level);
    InitStates({.system_level = system_level});
    const win32::HKEY root = installer_state_->root_key();
    // An earlier version's registration, in the 64-bit view.
    WriteRegistration(root, win32::KEY_WOW64_64KEY, u"\"C:\\old.exe\"");

    auto list = WorkItem::CreateWorkItemList();
    AddNotificationHelperWorkItems(root, helper, list.get());
    ASSERT_TRUE(list->Do());
    EXPECT_EQ(ServerValue(root, u""), u"\"" + helper.value() + u"\"");
    EXPECT_EQ(ServerValue(root, u"ServerExecutable"), helper.value());
    // Gone because the items delete the class key before writing it again.
    EXPECT_EQ(ServerValue(root, u"Leftover"), std::nullopt);
    // The registration now answers as a registered class.
    EXPECT_FALSE(ProbeComClassUnregistered(*InstallModeToastActivatorClsid()));

    // Rollback restores the deleted key with both of its earlier values.
    list->Rollback();
    EXPECT_EQ(ServerValue(root, u""), u"\"C:\\old.exe\"");
    EXPECT_EQ(ServerValue(root, u"Leftover"), u"1");
  }
}

TEST_F(NotificationHelperTest, ProbeAnswersFromTheRegistration) {
  InitStates({});
  {
    test::LogCapture log;
    // With no registration, the probe answers true and logs nothing.
    EXPECT_TRUE(ProbeComClassUnregistered(*InstallModeToastActivatorClsid()));
    EXPECT_FALSE(log.Contains("Unexpected result"));
  }
  // A registration pointing at C:\helper.exe makes creation return a result other than
  // class-not-registered. The probe logs that result in hex and answers false.
  WriteRegistration(win32::HKEY_CURRENT_USER, 0, u"\"C:\\helper.exe\"");
  test::LogCapture log;
  EXPECT_FALSE(ProbeComClassUnregistered(*InstallModeToastActivatorClsid()));
  EXPECT_TRUE(log.Contains(
      "Unexpected result creating NotificationActivator; hr=0x80080005"));
}

TEST_F(NotificationHelperTest, EmptyPathAddsNothing) {
  InitStates({});
  test::LogCapture log;
  auto list = WorkItem::CreateWorkItemList();
  AddNotificationHelperWorkItems(installer_state_->root_key(), FilePath(),
                                 list.get());
  // The list is empty, so Do succeeds, and no ServerExecutable value is written.
  ASSERT_TRUE(list->Do());
  EXPECT_TRUE(log.Contains("The path to notification_helper.exe is invalid."));
  EXPECT_EQ(ServerValue(installer_state_->root_key(), u"ServerExecutable"),
            std::nullopt);
}

}  // namespace
}  // namespace installer
