// Browser registration, the default-browser request, the default-browser
// records and taskbar pins, over the machine's registry and shell.
#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/command_line.h"
#include "base/files/file_path.h"
#include "base/files/file_util.h"
#include "base/strings/utf_string_conversions.h"
#include "base/win/registry.h"
#include "installer/product/install_details.h"
#include "installer/product/test/scoped_install_details.h"
#include "installer/util/registry_entry.h"
#include "installer/util/shell_util.h"
#include "installer/util/test/registry_test_util.h"
#include "installer/util/test/shell_test_paths.h"
#include "win32/advapi32/registry.h"
#include "win32/errors.h"
#include "win32/shell32/shell_execute.h"
#include "win32/shell32/shell_execute_url.h"
#include "win32/shell32/shell_notify.h"
#include "win32/shell32/shell_objects.h"
#include "win32/test/machine_access.h"
#include "win32/test/scoped_machine.h"
#include "win32/test/scoped_token.h"

namespace installer {
namespace {

using test::kSidSuffix;
using test::kSystemExe;
using test::kUserExe;
// Ends in a backslash, so a protocol name can be appended directly to form its key.
constexpr char16_t kUrlAssociations[] =
    u"Software\\Microsoft\\Windows\\Shell\\Associations\\UrlAssociations\\";

// Returns void so that ASSERT_EQ can be used in it. The key is created if missing, and an empty
// name writes the key's default value.
void WriteString(win32::HKEY root, const std::u16string& key,
                 const std::u16string& name, const std::u16string& value) {
  base::win::RegistryKey reg;
  ASSERT_EQ(win32::ERROR_SUCCESS,
            reg.Create(root, key.c_str(), win32::KEY_SET_VALUE));
  ASSERT_EQ(
      win32::ERROR_SUCCESS,
      reg.WriteValue(name.empty() ? nullptr : name.c_str(), value.c_str()));
}

// Records the user's chosen ProgID for a protocol, which the default-state checks read.
void SetUserChoice(const std::u16string& protocol,
                   const std::u16string& prog_id) {
  WriteString(win32::HKEY_CURRENT_USER,
              kUrlAssociations + protocol + u"\\UserChoice", u"ProgId",
              prog_id);
}

// Counts only association-change notifications; SetUp clears the journal, so each test counts from
// zero.
size_t AssocChangedCount() {
  size_t count = 0;
  for (const auto& record : win32::ShellChangeJournal()) {
    if (record.event_id == win32::SHCNE_ASSOCCHANGED) ++count;
  }
  return count;
}

// Every entry of a registration is in place under |root|.
void ExpectRegistered(win32::HKEY root, const base::FilePath& exe,
                      const std::u16string& suffix) {
  // Collects every entry of a registration so they can be checked one by one.
  RegistryEntryList entries;
  ShellUtil::GetProgIdRegistrationEntries(exe, suffix, &entries);
  ShellUtil::GetAppRegistrationEntries(exe, suffix, &entries);
  ShellUtil::GetFileAssociationEntries(exe, suffix, &entries);
  ShellUtil::GetAppUrlSchemeEntries(exe, &entries);
  // The fixed count makes an added or dropped entry fail here, rather than go unchecked.
  ASSERT_EQ(68u, entries.size());
  for (const auto& entry : entries) {
    // Entries that write must hold their value; entries that remove something must find it gone.
    EXPECT_EQ(entry->removal_kind() == RegistryEntry::kWrite
                  ? RegistryEntry::kSameValue
                  : RegistryEntry::kDoesNotExist,
              entry->TestState(root))
        << base::UTF16ToUTF8(entry->key_path() + u" " + entry->name());
  }
}

// The fixture's token is an elevated administrator; tests narrow it with nested limited scopes.
class ShellRegistrationTest : public win32::test::MachineTest {
 protected:
  // Clears both journals, so the notification and shell-open checks see only this test's calls.
  void SetUp() override {
    win32::ClearShellChangeJournal();
    win32::ClearShellOpenJournal();
  }
  // Drops injected faults, so a failing test cannot leak them into the next one.
  void TearDown() override { win32::fault::ClearAll(); }

  win32::test::ScopedTokenSettings token_{
      win32::test::AdministratorSettings(/*elevated=*/true)};
};

TEST_F(ShellRegistrationTest, PerUserRegistrationWritesOnceUnderTheUser) {
  ScopedInstallDetails details(/*system_level=*/false);
  const base::FilePath exe(kUserExe);
  // A stale PDF association of the HTML ProgID is removed.
  WriteString(win32::HKEY_CURRENT_USER,
              u"Software\\Classes\\.pdf\\OpenWithProgids",
              u"QuiskHTM" + std::u16string(kSidSuffix), u"");
  // Per-user registration writes under HKCU with the user's suffix and sends one
  // association-change notification.
  EXPECT_TRUE(ShellUtil::RegisterBrowserForUser(exe, u""));
  ExpectRegistered(win32::HKEY_CURRENT_USER, exe, kSidSuffix);
  EXPECT_FALSE(test::KeyExists(win32::HKEY_LOCAL_MACHINE,
                               u"Software\\Classes\\QuiskHTM" +
                                   std::u16string(kSidSuffix)));
  EXPECT_EQ(1u, AssocChangedCount());

  // In place: nothing written, no notification.
  win32::fault::Inject("RegSetValueExW", win32::ERROR_ACCESS_DENIED);
  // Every registry write would fail now, yet the call succeeds and the count stays at 1, so
  // nothing was written and nothing was announced.
  EXPECT_TRUE(ShellUtil::RegisterBrowserForUser(exe, u""));
  EXPECT_EQ(1u, AssocChangedCount());
}

TEST_F(ShellRegistrationTest, MachineWideRegistrationNeedsAnAdministrator) {
  ScopedInstallDetails details(/*system_level=*/true);
  const base::FilePath exe(kSystemExe);
  {
    win32::test::ScopedTokenSettings limited(
        win32::test::AdministratorSettings(/*elevated=*/false));
    // Without elevation, machine-wide registration still returns true but writes nothing under
    // HKLM and sends no notification.
    EXPECT_TRUE(ShellUtil::RegisterBrowserEntries(exe, u"", false));
    EXPECT_FALSE(test::KeyExists(win32::HKEY_LOCAL_MACHINE,
                                 u"Software\\Classes\\QuiskHTM"));
    EXPECT_EQ(0u, AssocChangedCount());
  }
  // Under the fixture's elevated token, the best-effort call registers machine-wide with no suffix
  // and writes nothing under HKCU.
  ShellUtil::RegisterBrowserBestEffort(exe);
  ExpectRegistered(win32::HKEY_LOCAL_MACHINE, exe, u"");
  EXPECT_FALSE(test::KeyExists(win32::HKEY_CURRENT_USER,
                               u"Software\\Classes\\QuiskHTM"));
}

TEST_F(ShellRegistrationTest, FailedRegistrationRollsBackItsList) {
  ScopedInstallDetails details(/*system_level=*/false);
  const base::FilePath exe(kUserExe);
  // The application list fails; the ProgID list, written first, stays.
  win32::fault::Inject("RegSetValueExW", win32::ERROR_ACCESS_DENIED,
                       u"InstallInfo");
  // The whole call fails, but only the failing list is undone: the ProgID key stays and the client
  // key is absent.
  EXPECT_FALSE(ShellUtil::RegisterBrowserForUser(exe, u""));
  EXPECT_TRUE(test::KeyExists(win32::HKEY_CURRENT_USER,
                              u"Software\\Classes\\QuiskHTM" +
                                  std::u16string(kSidSuffix)));
  EXPECT_FALSE(
      test::KeyExists(win32::HKEY_CURRENT_USER,
                      u"Software\\Clients\\StartMenuInternet\\QUISK Browser" +
                          std::u16string(kSidSuffix)));
}

// Each case maps a text to its parsed pairs, or to nullopt when no valid pair remains.
TEST_F(ShellRegistrationTest, ProtocolListsParseSortedAndSafe) {
  using Pairs = std::vector<std::pair<std::u16string, std::u16string>>;
  struct Case {
    const char16_t* text;
    std::optional<Pairs> expected;
  } cases[] = {
      {u"mailto:First,tel:Tel,mailto:Second",
       Pairs{{u"mailto", u"First"}, {u"tel", u"Tel"}}},
      {u"", std::nullopt},
      {u" , ", std::nullopt},
      // Not URL schemes, an empty ProgID and a ProgID naming a sub-key are
      // dropped: an elevated run would write a classes key for each.
      {u"..\\x:P,1abc:P,a b:P,news:,irc:Classes\\Evil,web+cal:Cal",
       Pairs{{u"web+cal", u"Cal"}}},
      {u"x\\y:P,mailto:", std::nullopt},
  };
  for (const Case& c : cases) {
    const std::optional<ProtocolAssociations> parsed =
        ShellUtil::ParseProtocolAssociations(c.text);
    // Both sides must agree on whether a list was produced before the pairs are compared.
    ASSERT_EQ(c.expected.has_value(), parsed.has_value())
        << base::UTF16ToUTF8(c.text);
    if (parsed) {
      EXPECT_EQ(*c.expected, parsed->associations);
    }
  }
}

TEST_F(ShellRegistrationTest, PerUserProtocolsAreWrittenWithoutElevation) {
  ScopedInstallDetails details(/*system_level=*/false);
  const base::FilePath exe(kUserExe);
  ProtocolAssociations protocols;
  protocols.associations = {{u"mailto", u"MailProgId"}};
  EXPECT_TRUE(
      ShellUtil::RegisterBrowserAndProtocols(exe, u"", protocols, true));
  const std::u16string caps =
      u"Software\\Clients\\StartMenuInternet\\QUISK Browser" +
      std::u16string(kSidSuffix) + u"\\Capabilities\\URLAssociations";
  EXPECT_EQ(RegistryEntry::kSameValue,
            RegistryEntry(caps, u"mailto", u"MailProgId")
                .TestState(win32::HKEY_CURRENT_USER));
  EXPECT_EQ(RegistryEntry::kSameValue,
            RegistryEntry(u"Software\\Classes\\mailto", u"URL Protocol", u"")
                .TestState(win32::HKEY_CURRENT_USER));
  // The browser itself is registered first.
  EXPECT_TRUE(test::KeyExists(win32::HKEY_CURRENT_USER,
                              u"Software\\Classes\\QuiskHTM" +
                                  std::u16string(kSidSuffix)));
  EXPECT_FALSE(
      test::KeyExists(win32::HKEY_LOCAL_MACHINE, u"Software\\Classes\\mailto"));
}

TEST_F(ShellRegistrationTest, DeclinedElevationFailsProtocolRegistration) {
  ScopedInstallDetails details(/*system_level=*/true);
  const base::FilePath exe(kSystemExe);
  ProtocolAssociations protocols;
  protocols.associations = {{u"mailto", u"MailProgId"}};
  {
    win32::test::ScopedTokenSettings limited(
        win32::test::AdministratorSettings(/*elevated=*/false));
    // No set-up program anywhere: nothing is launched.
    EXPECT_FALSE(
        ShellUtil::RegisterBrowserAndProtocols(exe, u"", protocols, true));
    EXPECT_FALSE(
        ShellUtil::RegisterBrowserAndProtocols(exe, u"", protocols, false));
  }
  ASSERT_TRUE(base::CreateDirectory(exe.DirName()));
  // A setup program is now present, so a limited token leads to the elevation prompt.
  ASSERT_TRUE(base::WriteFile(exe.DirName().Append(u"setup.exe"), "x"));
  win32::test::ScopedTokenSettings limited(
      win32::test::AdministratorSettings(/*elevated=*/false));
  // The prompt is answered no through the environment, so registration fails and HKLM stays
  // untouched. The variable is unset afterwards so later tests are not affected.
  setenv(win32::kElevationPromptAnswerVariable, "no", 1);
  EXPECT_FALSE(
      ShellUtil::RegisterBrowserAndProtocols(exe, u"", protocols, true));
  unsetenv(win32::kElevationPromptAnswerVariable);
  EXPECT_FALSE(
      test::KeyExists(win32::HKEY_LOCAL_MACHINE, u"Software\\Classes\\mailto"));
}

TEST_F(ShellRegistrationTest, DefaultStateFollowsTheUsersChoices) {
  ScopedInstallDetails details(/*system_level=*/true);
  const base::FilePath exe(kSystemExe);
  const std::vector<std::u16string> both = {u"http", u"https"};
  // An empty protocol list is reported as default.
  EXPECT_EQ(ShellUtil::IS_DEFAULT,
            ShellUtil::GetDefaultStateForProtocols(exe, {}));
  SetUserChoice(u"http", u"QuiskHTM");
  EXPECT_EQ(ShellUtil::NOT_DEFAULT,
            ShellUtil::GetDefaultStateForProtocols(exe, both));
  SetUserChoice(u"https", u"quiskhtm");
  // Only the case of the https ProgID differs here, and the result is still not default, so the
  // ProgID match is case-sensitive.
  EXPECT_EQ(ShellUtil::NOT_DEFAULT,
            ShellUtil::GetDefaultStateForProtocols(exe, both));
  SetUserChoice(u"https", u"QuiskHTM");
  EXPECT_EQ(ShellUtil::IS_DEFAULT,
            ShellUtil::GetDefaultStateForProtocols(exe, both));
  win32::fault::Inject("SHCreateAssociationRegistration",
                       win32::ERROR_ACCESS_DENIED);
  // When the association query cannot be made, the state is unknown rather than not default.
  EXPECT_EQ(ShellUtil::UNKNOWN_DEFAULT,
            ShellUtil::GetDefaultStateForProtocols(exe, both));
}

// Reads a 64-bit value from the 32-bit registry view. Returns -1 when the value is missing or of
// another type, so the tests can tell absence apart from the positive values they expect.
int64_t ReadQword(win32::HKEY root, const std::u16string& key,
                  const std::u16string& name) {
  base::win::RegistryKey reg(root, key.c_str(),
                             win32::KEY_QUERY_VALUE | win32::KEY_WOW64_32KEY);
  int64_t value = 0;
  win32::DWORD size = sizeof(value);
  win32::DWORD type = 0;
  if (reg.ReadValue(name.c_str(), &value, &size, &type) !=
          win32::ERROR_SUCCESS ||
      type != win32::REG_QWORD) {
    return -1;
  }
  return value;
}

TEST_F(ShellRegistrationTest, ProbesRecordWhenTheBrowserWasDefault) {
  ScopedInstallDetails details(/*system_level=*/false);
  const base::FilePath exe(kUserExe);
  const std::u16string key = GetProductStateKeyPath();
  SetUserChoice(u"http", u"QuiskHTM" + std::u16string(kSidSuffix));
  // No choice for https.
  EXPECT_EQ(ShellUtil::NOT_DEFAULT, ShellUtil::ProbeDefaultBrowserState(exe));
  const int64_t first =
      ReadQword(win32::HKEY_CURRENT_USER, key, u"FirstNotDefault");
  EXPECT_GT(first, 0);
  // A second probe that is still not default keeps the first record unchanged.
  ShellUtil::ProbeDefaultBrowserState(exe);
  EXPECT_EQ(first,
            ReadQword(win32::HKEY_CURRENT_USER, key, u"FirstNotDefault"));

  SetUserChoice(u"https", u"QuiskHTM" + std::u16string(kSidSuffix));
  // Now both protocols point at the browser. LastWasDefault is written no earlier than the first
  // record, and FirstNotDefault is removed.
  EXPECT_EQ(ShellUtil::IS_DEFAULT, ShellUtil::ProbeDefaultBrowserState(exe));
  EXPECT_GE(ReadQword(win32::HKEY_CURRENT_USER, key, u"LastWasDefault"), first);
  EXPECT_EQ(-1, ReadQword(win32::HKEY_CURRENT_USER, key, u"FirstNotDefault"));
}

TEST_F(ShellRegistrationTest, MachineWideRecordsArePerUser) {
  ScopedInstallDetails details(/*system_level=*/true);
  // A machine-wide install keeps these records under HKLM, one value per user SID.
  const std::u16string key = GetProductStateKeyPath() + u"\\LastWasDefault";
  RecordDefaultBrowserState(ShellUtil::IS_DEFAULT);
  // A second user on the same machine, whose token is swapped in for one call.
  const std::u16string other_sid =
      std::u16string(win32::kMachineDomainSid) + u"-1002";
  {
    win32::TokenSettings other =
        win32::test::AdministratorSettings(/*elevated=*/true);
    other.user_sid = other_sid;
    win32::test::ScopedTokenSettings as_other(other);
    RecordDefaultBrowserState(ShellUtil::IS_DEFAULT);
  }
  // Both users' records exist side by side.
  EXPECT_GT(
      ReadQword(win32::HKEY_LOCAL_MACHINE, key, win32::InteractiveUserSid()),
      0);
  EXPECT_GT(ReadQword(win32::HKEY_LOCAL_MACHINE, key, other_sid), 0);
  // The OS-upgrade record goes straight into the product-state key under HKLM.
  RecordLastOsUpgrade();
  EXPECT_GT(ReadQword(win32::HKEY_LOCAL_MACHINE, GetProductStateKeyPath(),
                      u"LastOsUpgrade"),
            0);
}

TEST_F(ShellRegistrationTest, MakeDefaultWritesHandlersWhenAlreadyDefault) {
  ScopedInstallDetails details(/*system_level=*/true);
  const base::FilePath exe(kSystemExe);
  SetUserChoice(u"http", u"QuiskHTM");
  SetUserChoice(u"https", u"QuiskHTM");
  // The handler keys fail to write; the request still succeeds.
  win32::fault::Inject("RegSetValueExW", win32::ERROR_ACCESS_DENIED,
                       u"ddeexec");
  EXPECT_TRUE(ShellUtil::MakeDefaultBrowser(exe));
  EXPECT_FALSE(test::KeyExists(win32::HKEY_CURRENT_USER,
                               u"Software\\Classes\\http\\shell"));
  win32::fault::ClearAll();
  EXPECT_TRUE(ShellUtil::MakeDefaultBrowser(exe));
  // The open command quotes the executable and passes the URL as a single argument.
  const std::u16string open = u"\"" + exe.value() + u"\" --single-argument %1";
  for (const auto& [key, name, value] :
       std::vector<std::tuple<std::u16string, std::u16string, std::u16string>>{
           {u"Software\\Classes\\.xhtml", u"", u"QuiskHTM"},
           {u"Software\\Classes\\https\\shell\\open\\command", u"", open},
           {u"Software\\Classes\\http\\DefaultIcon", u"", exe.value() + u",0"},
           {u"Software\\Classes\\http\\shell", u"", u"open"},
           {u"Software\\Clients\\StartMenuInternet", u"", u"QUISK Browser"}}) {
    // Although the install is machine-wide, these handler keys are written under HKCU, with the
    // ProgID unsuffixed.
    EXPECT_EQ(
        RegistryEntry::kSameValue,
        RegistryEntry(key, name, value).TestState(win32::HKEY_CURRENT_USER))
        << base::UTF16ToUTF8(key);
  }
  // Already being default means no settings page is opened.
  EXPECT_TRUE(win32::ShellOpenJournal().empty());
}

TEST_F(ShellRegistrationTest, MakeDefaultOpensTheSettingsOtherwise) {
  ScopedInstallDetails details(/*system_level=*/true);
  const base::FilePath exe(kSystemExe);
  // Not default, so the request succeeds by opening the default-apps settings page exactly once,
  // with the app name URL-encoded and no handler keys written.
  EXPECT_TRUE(ShellUtil::MakeDefaultBrowser(exe));
  const auto opened = win32::ShellOpenJournal();
  ASSERT_EQ(1u, opened.size());
  EXPECT_EQ(u"ms-settings:defaultapps?registeredAppMachine=QUISK%20Browser",
            opened[0].file);
  EXPECT_FALSE(
      test::KeyExists(win32::HKEY_CURRENT_USER, u"Software\\Classes\\http"));
}

TEST_F(ShellRegistrationTest, PinsFollowTheShellsPinnedList) {
  ScopedInstallDetails details(/*system_level=*/false);
  const base::FilePath link(u"C:\\Users\\Public\\QUISK Browser.lnk");
  ASSERT_TRUE(base::WriteFile(link, "[shell link]\n"));
  EXPECT_TRUE(CanPinToTaskbar());
  // An empty path and a missing file make no item list: never pinned.
  EXPECT_FALSE(PinShortcutToTaskbar(base::FilePath()));
  EXPECT_FALSE(PinShortcutToTaskbar(base::FilePath(u"C:\\missing.lnk")));
  EXPECT_TRUE(win32::TaskbarPinnedPaths().empty());
  EXPECT_FALSE(UnpinShortcutFromTaskbar(link));

  EXPECT_TRUE(PinShortcutToTaskbar(link));
  EXPECT_EQ(std::vector<std::u16string>{link.value()},
            win32::TaskbarPinnedPaths());
  // A failing pinned-list change makes unpinning fail and leaves the pin in place until the fault
  // is cleared.
  win32::fault::Inject("PinnedListModify", win32::ERROR_ACCESS_DENIED);
  EXPECT_FALSE(UnpinShortcutFromTaskbar(link));
  win32::fault::ClearAll();
  EXPECT_TRUE(UnpinShortcutFromTaskbar(link));
  EXPECT_TRUE(win32::TaskbarPinnedPaths().empty());

  // The flag is stored as a DWORD of 1 under the product key in HKCU.
  EXPECT_TRUE(SetInstallerPinnedFlag(true));
  base::win::RegistryKey key(win32::HKEY_CURRENT_USER,
                             GetProductRegistryPath().c_str(),
                             win32::KEY_QUERY_VALUE);
  win32::DWORD flag = 0;
  EXPECT_EQ(win32::ERROR_SUCCESS, key.ReadValueDW(u"InstallerPinned", &flag));
  EXPECT_EQ(1u, flag);
}

}  // namespace
}  // namespace installer
