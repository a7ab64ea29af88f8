// Registration removal: a registration made by the shell integration comes
// back out whole, other programs' entries stay, the system's HTML
// associations come back under HKEY_LOCAL_MACHINE, and every user's Active
// Setup record goes.
#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/base_paths_win.h"
#include "base/files/file_path.h"
#include "base/files/file_util.h"
#include "base/logging.h"
#include "base/path_service.h"
#include "base/strings/utf_string_conversions.h"
#include "base/win/registry.h"
#include "installer/product/install_details.h"
#include "installer/setup/test/install_fixture.h"
#include "installer/setup/uninstall.h"
#include "installer/util/install_util.h"
#include "installer/util/shell_util.h"
#include "installer/util/test/log_capture.h"
#include "installer/util/test/machine_snapshot.h"
#include "win32/advapi32/registry.h"
#include "win32/errors.h"
#include "win32/test/machine_access.h"
#include "win32/test/scoped_token.h"

namespace installer {
namespace {

using base::FilePath;

// Both constants are relative to the root key passed with them; kClasses ends in a separator so an
// extension or ProgID can be appended directly, while kStartMenuInternet needs "\\" before a
// client name.
constexpr char16_t kClasses[] = u"Software\\Classes\\";
constexpr char16_t kStartMenuInternet[] =
    u"Software\\Clients\\StartMenuInternet";

// Every registry value below the keys that a registration writes to.
std::vector<std::string> RegistrationValues(win32::HKEY root) {
  // All four subtrees are read together in one snapshot, so anything written elsewhere, such as
  // the HKEY_USERS default client, has to be checked on its own.
  test::SnapshotScope scope;
  for (const char16_t* path :
       {u"Software\\Classes", u"Software\\Clients",
        u"Software\\RegisteredApplications",
        u"Software\\Microsoft\\Windows\\CurrentVersion\\App Paths"}) {
    scope.keys.push_back({root, path});
  }
  std::vector<std::string> values;
  // rfind with a start position of 0 can only match at the very beginning, so this is a prefix
  // test: only lines beginning with "value " are kept, and the before-and-after comparisons in the
  // tests rest on those lines alone.
  for (std::string& line : test::TakeSnapshot(scope)) {
    if (line.rfind("value ", 0) == 0) values.push_back(std::move(line));
  }
  return values;
}

// A failed ASSERT inside this helper only returns from the helper; gtest records the failure and
// the calling test goes on running. The empty value name addresses the key's default value.
void SetDefault(win32::HKEY root, const std::u16string& path,
                const std::u16string& value) {
  base::win::RegistryKey key(root, path.c_str(), win32::KEY_SET_VALUE);
  ASSERT_TRUE(key.Valid()) << base::UTF16ToUTF8(path);
  ASSERT_EQ(key.WriteValue(u"", value.c_str()), win32::ERROR_SUCCESS);
}

// The default value, or "missing".
std::u16string GetDefault(win32::HKEY root, const std::u16string& path) {
  base::win::RegistryKey key;
  std::u16string value;
  // A key that cannot be opened and a key without a default value both give "missing", so the
  // tests cannot tell them apart, and a stored default of literally "missing" would read the same.
  if (key.Open(root, path.c_str(), win32::KEY_QUERY_VALUE) !=
          win32::ERROR_SUCCESS ||
      key.ReadValue(u"", &value) != win32::ERROR_SUCCESS) {
    return u"missing";
  }
  return value;
}

bool KeyExists(win32::HKEY root, const std::u16string& path) {
  base::win::RegistryKey key;
  // Opening the key with query access is enough to show that it exists.
  return key.Open(root, path.c_str(), win32::KEY_QUERY_VALUE) ==
         win32::ERROR_SUCCESS;
}

// Each test calls InitStates first, which sets up `installer_state_` at the chosen level before
// any registration is written.
class RemoveRegistrationTest : public test::InstallFixture {
 protected:
  // Every registration these tests make points at this path inside the fixture's `target_`.
  FilePath Exe() const { return target_.Append(u"lumora.exe"); }
  // With the default empty suffix this is the bare prefix, the ProgID of an unsuffixed install;
  // HtmlProgId(u".b") is the prefix followed by ".b".
  std::u16string HtmlProgId(const std::u16string& suffix = u"") const {
    return InstallModeHtmlProgIdPrefix() + suffix;
  }

  // What another browser has registered, which must stay.
  static void RegisterOtherBrowser(win32::HKEY root) {
    SetDefault(root, std::u16string(kStartMenuInternet) + u"\\Other",
               u"Other Browser");
    SetDefault(root,
               std::u16string(kStartMenuInternet) +
                   u"\\Other\\shell\\open\\command",
               u"\"C:\\Other\\other.exe\"");
    // The default client names "Other", not this browser, so after removal it has to still name
    // "Other".
    SetDefault(root, kStartMenuInternet, u"Other");
    // ftp is not among the protocols RegisterBrowser claims, so this handler belongs to the other
    // browser throughout.
    SetDefault(root, std::u16string(kClasses) + u"ftp\\shell\\open\\command",
               u"\"C:\\Other\\other.exe\" -- \"%1\"");
  }

  // The browser's registration as an install makes it, plus what the
  // browser takes over later: protocols, the default client, file types.
  void RegisterBrowser(win32::HKEY root, const std::u16string& suffix) {
    // Everything is gathered into one list and written by a single AddRegistryEntries call; a
    // failure there ends the helper through the ASSERT.
    RegistryEntryList entries;
    ShellUtil::GetProgIdRegistrationEntries(Exe(), suffix, &entries);
    ShellUtil::GetAppRegistrationEntries(Exe(), suffix, &entries);
    ShellUtil::GetFileAssociationEntries(Exe(), suffix, &entries);
    ShellUtil::GetAppUrlSchemeEntries(Exe(), &entries);
    // Each protocol gets the same command: the quoted executable, then "--", then the quoted "%1".
    const std::u16string command = u"\"" + Exe().value() + u"\" -- \"%1\"";
    for (const char16_t* protocol : {u"http", u"mailto", u"webcal"}) {
      ShellUtil::GetProtocolHandlerEntries(protocol, Exe().value(), command,
                                           &entries);
    }
    ASSERT_TRUE(ShellUtil::AddRegistryEntries(root, entries, false));
    // These defaults are written directly, outside the entry list, and overwrite whatever the
    // extension named before, such as "htmlfile".
    for (const char16_t* extension : {u".htm", u".html", u".svg", u".xhtml"})
      SetDefault(root, kClasses + std::u16string(extension),
                 HtmlProgId(suffix));
    SetDefault(root, std::u16string(kClasses) + u".pdf",
               InstallModePdfProgIdPrefix() + suffix);
    // The CLSID's LocalServer32 default names the executable too, so removal also has to clear it
    // for the values to match their earlier state.
    SetDefault(root, InstallUtil::GetClsidKeyPath() + u"\\LocalServer32",
               Exe().value());
  }
};

TEST_F(RemoveRegistrationTest, MachineRegistrationComesOutWhole) {
  InitStates({.system_level = true});
  const win32::HKEY root = win32::HKEY_LOCAL_MACHINE;
  // The system's own associations, as Windows has them.
  SetDefault(root, std::u16string(kClasses) + u"htmlfile", u"HTML Document");
  SetDefault(root, std::u16string(kClasses) + u".htm", u"htmlfile");
  SetDefault(root, std::u16string(kClasses) + u".html", u"htmlfile");
  RegisterOtherBrowser(root);
  // The baseline holds the other browser and the system's htmlfile associations; removal must
  // return exactly to these values.
  const std::vector<std::string> before = RegistrationValues(root);

  RegisterBrowser(root, u"");
  // Registration must change something, so the equal comparison after removal cannot pass by
  // default.
  ASSERT_NE(RegistrationValues(root), before);
  // The default client of new user profiles names this browser's client.
  const std::u16string default_for_new_users =
      u".DEFAULT\\" + std::u16string(kStartMenuInternet);
  // The value is the last component of this browser's StartMenuInternet key path, that is, its
  // client name.
  SetDefault(
      win32::HKEY_USERS, default_for_new_users,
      FilePath(ShellUtil::GetStartMenuInternetKeyPath(u"")).BaseName().value());
  test::LogCapture log;
  // Preset to a failure value so the check below shows that RemoveRegistration wrote a status.
  InstallStatus status = kRegistrationFailed;
  EXPECT_TRUE(RemoveRegistration(*installer_state_, root, u"", &status));
  EXPECT_EQ(status, 19);

  // Everything the browser wrote is gone; ".htm" and ".html" point at the
  // system's ProgID again.
  EXPECT_EQ(RegistrationValues(root), before);
  EXPECT_EQ(GetDefault(win32::HKEY_USERS, default_for_new_users), u"missing");
  // ".html" named "htmlfile" before registration and gets it back; ".htm" is covered by the
  // snapshot comparison.
  EXPECT_EQ(GetDefault(root, std::u16string(kClasses) + u".html"), u"htmlfile");
  // No replacement for these: the browser's association is simply gone.
  EXPECT_EQ(GetDefault(root, std::u16string(kClasses) + u".svg"), u"missing");
  // ".svg" and ".pdf" had no earlier association here, so the removal can only log that no
  // replacement is known.
  EXPECT_TRUE(log.Contains("No known replacement ProgID for .svg files."));
  EXPECT_TRUE(log.Contains("No known replacement ProgID for .pdf files."));
  // "xhtmlfile" is not registered on this machine: nothing to restore and
  // nothing to say.
  EXPECT_EQ(GetDefault(root, std::u16string(kClasses) + u".xhtml"), u"missing");
  // No message may mention ".xhtml" at all, not just the replacement one.
  EXPECT_FALSE(log.Contains(".xhtml"));
  EXPECT_FALSE(log.Contains("Failed to restore"));
}

TEST_F(RemoveRegistrationTest, UserRegistrationIsNotRestoredFromTheMachine) {
  InitStates({.system_level = false});
  {
    // Only this block runs with the administrator token, for the machine-wide htmlfile write;
    // everything after it runs with the user-level token.
    win32::test::ScopedTokenSettings elevated(
        win32::test::AdministratorSettings(true));
    SetDefault(win32::HKEY_LOCAL_MACHINE,
               std::u16string(kClasses) + u"htmlfile", u"HTML Document");
  }
  const win32::HKEY root = win32::HKEY_CURRENT_USER;
  RegisterOtherBrowser(root);
  const std::vector<std::string> before = RegistrationValues(root);
  RegisterBrowser(root, u"");
  InstallStatus status = kRegistrationFailed;
  EXPECT_TRUE(RemoveRegistration(*installer_state_, root, u"", &status));
  EXPECT_EQ(status, 19);
  EXPECT_EQ(RegistrationValues(root), before);
  // The machine has htmlfile registered, yet the user's ".html" ends without a default: a
  // user-level removal does not restore from HKEY_LOCAL_MACHINE.
  EXPECT_EQ(GetDefault(root, std::u16string(kClasses) + u".html"), u"missing");
}

// A per-user install without a suffix leaves the file associations to the
// machine-wide install whose ProgID has the same name.
TEST_F(RemoveRegistrationTest, UserRunLeavesAssociationsOfMachineProgId) {
  InitStates({.system_level = false});
  {
    win32::test::ScopedTokenSettings elevated(
        win32::test::AdministratorSettings(true));
    // The machine-wide key of the unsuffixed HTML ProgID, the same name a per-user install without
    // a suffix uses.
    SetDefault(win32::HKEY_LOCAL_MACHINE, kClasses + HtmlProgId(),
               u"QUISK HTML");
  }
  const win32::HKEY root = win32::HKEY_CURRENT_USER;
  RegisterBrowser(root, u"");
  InstallStatus status = kFirstInstallSuccess;
  // The return value is ignored; only the registry is checked.
  RemoveRegistration(*installer_state_, root, u"", &status);
  // ".html" and ".pdf" still name the unsuffixed ProgIDs, although the per-user ProgID key itself
  // is removed.
  EXPECT_EQ(GetDefault(root, std::u16string(kClasses) + u".html"),
            HtmlProgId());
  EXPECT_EQ(GetDefault(root, std::u16string(kClasses) + u".pdf"),
            std::u16string(InstallModePdfProgIdPrefix()));
  // The rest goes as usual.
  EXPECT_FALSE(KeyExists(root, kClasses + HtmlProgId()));

  // With a suffix the associations are this install's own.
  RegisterBrowser(root, u".user");
  RemoveRegistration(*installer_state_, root, u".user", &status);
  EXPECT_EQ(GetDefault(root, std::u16string(kClasses) + u".html"), u"missing");
}

// A suffixed run takes out what carries that suffix, and the entries that
// carry none; another suffix's entries stay.
TEST_F(RemoveRegistrationTest, SuffixedRunKeepsOtherSuffixes) {
  InitStates({.system_level = false});
  const win32::HKEY root = win32::HKEY_CURRENT_USER;
  RegisterBrowser(root, u".a");
  // The default client names this install's client: it goes with it.
  SetDefault(root, kStartMenuInternet,
             FilePath(ShellUtil::GetStartMenuInternetKeyPath(u".a"))
                 .BaseName()
                 .value());
  // A ProgID of another suffix, which this run has to leave.
  SetDefault(root, kClasses + HtmlProgId(u".b"), u"B");
  // Writes the OpenWithProgids key so the ".b" ProgID can be listed in it below.
  SetDefault(root, std::u16string(kClasses) + u".htm\\OpenWithProgids", u"");
  {
    base::win::RegistryKey open_with(
        root, (std::u16string(kClasses) + u".htm\\OpenWithProgids").c_str(),
        win32::KEY_SET_VALUE);
    // The listing is by value name, the ProgID itself, with empty data.
    ASSERT_EQ(open_with.WriteValue(HtmlProgId(u".b").c_str(), u""),
              win32::ERROR_SUCCESS);
  }
  InstallStatus status = kFirstInstallSuccess;
  RemoveRegistration(*installer_state_, root, u".a", &status);
  EXPECT_FALSE(KeyExists(root, kClasses + HtmlProgId(u".a")));
  EXPECT_TRUE(KeyExists(root, kClasses + HtmlProgId(u".b")));
  // Opened after the removal, so the HasValue checks below read its result.
  base::win::RegistryKey open_with(
      root, (std::u16string(kClasses) + u".htm\\OpenWithProgids").c_str(),
      win32::KEY_QUERY_VALUE);
  // The default client named the ".a" client, so it goes with ".a" instead of being kept as
  // "Other" is at machine level.
  EXPECT_EQ(GetDefault(root, kStartMenuInternet), u"missing");
  EXPECT_TRUE(open_with.HasValue(HtmlProgId(u".b").c_str()));
  EXPECT_FALSE(open_with.HasValue(HtmlProgId(u".a").c_str()));
  // The App Paths entry for lumora.exe carries no suffix, so a suffixed run removes it as well.
  EXPECT_FALSE(KeyExists(
      root, std::u16string(
                u"Software\\Microsoft\\Windows\\CurrentVersion\\App Paths\\") +
                u"lumora.exe"));
}

// The elevated tracing service keeps state in the system's temporary
// directory; only a machine-wide removal takes it away.
TEST_F(RemoveRegistrationTest, TracingStateGoesWithMachineRegistration) {
  for (const bool system_level : {true, false}) {
    SCOPED_TRACE(system_level);
    // Each pass calls InitStates again, so `installer_state_` and its root key follow
    // `system_level`.
    InitStates({.system_level = system_level});
    FilePath system_temp;
    ASSERT_TRUE(base::PathService::Get(base::SYSTEM_TEMP_DIR, &system_temp));
    const FilePath state = system_temp.Append(GetElevatedTracingStateName());
    {
      // The directory is created with the administrator token in both passes, so the user-level
      // pass also has one to leave.
      win32::test::ScopedTokenSettings elevated(
          win32::test::AdministratorSettings(true));
      ASSERT_TRUE(base::CreateDirectory(state));
    }
    EXPECT_EQ(state.BaseName().value(), u"QUISK BrowserTracing");
    InstallStatus status = kFirstInstallSuccess;
    // The root key matches the pass's level, so the user-level pass removes from
    // HKEY_CURRENT_USER.
    RemoveRegistration(*installer_state_, installer_state_->root_key(), u"",
                       &status);
    // Gone after the machine-level pass, still present after the user-level one.
    EXPECT_EQ(base::PathExists(state), !system_level);
  }
}

TEST_F(RemoveRegistrationTest, LegacyExtensionKeysGoUnderBothRoots) {
  InitStates({.system_level = true});
  for (win32::HKEY root :
       {win32::HKEY_LOCAL_MACHINE, win32::HKEY_CURRENT_USER}) {
    SetDefault(root, std::u16string(kClasses) + u"ValdrineExt", u"ext");
    SetDefault(root, std::u16string(kClasses) + u".crx", u"ValdrineExt");
  }
  // One call, given no root, has to clear the legacy keys under both roots.
  DeleteLegacyExtensionAssociation(Exe());
  for (win32::HKEY root :
       {win32::HKEY_LOCAL_MACHINE, win32::HKEY_CURRENT_USER}) {
    EXPECT_FALSE(KeyExists(root, std::u16string(kClasses) + u"ValdrineExt"));
    EXPECT_FALSE(KeyExists(root, std::u16string(kClasses) + u".crx"));
  }
}

// Each test calls SetUpUsers after InitStates, which adds a second user whose hive file and
// ProfileList entry exist alongside the current user's records.
class ActiveSetupRemovalTest : public test::InstallFixture {
 protected:
  // The second user's SID and profile directory, listed in ProfileList by SetUpUsers so a
  // machine-level removal can find the hive file.
  static constexpr char16_t kOtherSid[] = u"S-1-5-21-9999-1002";
  static constexpr char16_t kOtherProfile[] = u"C:\\Users\\Other";

  static std::vector<std::u16string> Paths() {
    std::u16string wow64 = GetActiveSetupKeyPath();
    // Position 9 falls just after a leading "Software\\" (eight letters and the separator), so if
    // the Active Setup path starts that way the second path names the same key under Wow6432Node,
    // the 32-bit registry view.
    wow64.insert(9, u"Wow6432Node\\");
    return {GetActiveSetupKeyPath(), wow64};
  }

  // Writes both records into the hive at HKLM\|mount| or HKCU.
  static void WriteRecords(win32::HKEY root, const std::u16string& prefix) {
    for (const std::u16string& path : Paths())
      SetDefault(root, prefix + path, u"record");
  }

  // Whether the other user's hive file still holds a record.
  static bool OtherHasRecords() {
    // Loading and unloading a hive file needs both privileges; they are held only while this
    // function runs.
    ScopedTokenPrivilege backup(u"SeBackupPrivilege");
    ScopedTokenPrivilege restore(u"SeRestorePrivilege");
    const std::u16string hive =
        FilePath(kOtherProfile).Append(u"ntuser.dat").value();
    // The hive is mounted at HKLM\Check only while the keys are probed and unloaded afterwards;
    // EXPECT is used because gtest's ASSERT macros need a void function.
    EXPECT_EQ(
        win32::RegLoadKeyW(win32::HKEY_LOCAL_MACHINE, u"Check", hive.c_str()),
        win32::ERROR_SUCCESS);
    // True if either the native or the Wow6432Node record is left.
    bool any = false;
    for (const std::u16string& path : Paths())
      any |= KeyExists(win32::HKEY_LOCAL_MACHINE, u"Check\\" + path);
    EXPECT_EQ(win32::RegUnLoadKeyW(win32::HKEY_LOCAL_MACHINE, u"Check"),
              win32::ERROR_SUCCESS);
    return any;
  }

  void SetUpUsers() {
    ASSERT_TRUE(base::CreateDirectory(FilePath(kOtherProfile)));
    {
      ScopedTokenPrivilege backup(u"SeBackupPrivilege");
      ScopedTokenPrivilege restore(u"SeRestorePrivilege");
      const std::u16string hive =
          FilePath(kOtherProfile).Append(u"ntuser.dat").value();
      // Mounted as HKLM\Prep, so WriteRecords with the "Prep\\" prefix puts both records inside
      // the other user's hive file.
      ASSERT_EQ(
          win32::RegLoadKeyW(win32::HKEY_LOCAL_MACHINE, u"Prep", hive.c_str()),
          win32::ERROR_SUCCESS);
      WriteRecords(win32::HKEY_LOCAL_MACHINE, u"Prep\\");
      // Unloaded again, so the code under test has to reach the file through ProfileList itself.
      ASSERT_EQ(win32::RegUnLoadKeyW(win32::HKEY_LOCAL_MACHINE, u"Prep"),
                win32::ERROR_SUCCESS);
    }
    // Creates the ProfileList entry for the other SID; its ProfileImagePath then names the
    // directory holding ntuser.dat.
    SetDefault(
        win32::HKEY_LOCAL_MACHINE,
        u"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\ProfileList\\" +
            std::u16string(kOtherSid),
        u"");
    base::win::RegistryKey profile(
        win32::HKEY_LOCAL_MACHINE,
        (u"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\ProfileList\\" +
         std::u16string(kOtherSid))
            .c_str(),
        win32::KEY_SET_VALUE);
    ASSERT_EQ(profile.WriteValue(u"ProfileImagePath", kOtherProfile),
              win32::ERROR_SUCCESS);
    // The current user gets the same two records, directly in HKEY_CURRENT_USER.
    WriteRecords(win32::HKEY_CURRENT_USER, u"");
    // The machine-wide Active Setup key, which a machine-level removal deletes and a user-level
    // one keeps.
    SetDefault(win32::HKEY_LOCAL_MACHINE, GetActiveSetupKeyPath(),
               u"QUISK Browser");
  }
};

TEST_F(ActiveSetupRemovalTest, MachineRemovalReachesEveryUser) {
  InitStates({.system_level = true});
  SetUpUsers();
  // The minimum level is lowered only around the first removal so lower-level messages also reach
  // the capture, and the previous level is put back right after it.
  const int previous_level = logging::GetMinLogLevel();
  logging::SetMinLogLevel(-1);
  test::LogCapture log;
  RemoveActiveSetupEntries(*installer_state_);
  logging::SetMinLogLevel(previous_level);

  EXPECT_FALSE(KeyExists(win32::HKEY_LOCAL_MACHINE, GetActiveSetupKeyPath()));
  for (const std::u16string& path : Paths())
    EXPECT_FALSE(KeyExists(win32::HKEY_CURRENT_USER, path));
  // Loads the other user's hive afresh, so the check sees what the file itself holds.
  EXPECT_FALSE(OtherHasRecords());
  for (const std::u16string& path : Paths()) {
    // One log line per path, naming the other user's SID followed by the path.
    EXPECT_TRUE(log.Contains("Deleted " + base::UTF16ToUTF8(kOtherSid) + "\\" +
                             base::UTF16ToUTF8(path)));
  }
  EXPECT_FALSE(log.Contains("Failed deleting"));

  // A second run finds nothing to delete and says nothing about it.
  test::LogCapture again;
  // `again` was started just before this call, so the checks below see only the second run's
  // messages.
  RemoveActiveSetupEntries(*installer_state_);
  EXPECT_FALSE(again.Contains("Deleted "));
  EXPECT_FALSE(again.Contains("Failed deleting"));
}

TEST_F(ActiveSetupRemovalTest, UserLevelTouchesNoHive) {
  InitStates({.system_level = true});
  SetUpUsers();
  // The machine-level state serves only SetUpUsers; the removal under test runs with the
  // user-level state.
  InitStates({.system_level = false});
  RemoveActiveSetupEntries(*installer_state_);
  EXPECT_TRUE(KeyExists(win32::HKEY_LOCAL_MACHINE, GetActiveSetupKeyPath()));
  for (const std::u16string& path : Paths())
    EXPECT_TRUE(KeyExists(win32::HKEY_CURRENT_USER, path));
  // Held to the end of the test so OtherHasRecords can load the other user's hive.
  win32::test::ScopedTokenSettings elevated(
      win32::test::AdministratorSettings(true));
  // The other user's records survive a user-level run.
  EXPECT_TRUE(OtherHasRecords());
}

}  // namespace
}  // namespace installer
