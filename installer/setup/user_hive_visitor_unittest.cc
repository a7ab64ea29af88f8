// The walk over every user's hive: loaded hives in place, the others
// mounted from the profile's "ntuser.dat" and unloaded again, profiles
// without a hive skipped, an early stop, and a walk without the privileges.
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/files/file_path.h"
#include "base/files/file_util.h"
#include "base/functional/bind.h"
#include "base/logging.h"
#include "base/strings/utf_string_conversions.h"
#include "base/win/registry.h"
#include "installer/setup/user_hive_visitor.h"
#include "installer/util/install_util.h"
#include "installer/util/test/log_capture.h"
#include "win32/advapi32/registry.h"
#include "win32/errors.h"
#include "win32/test/machine_access.h"
#include "win32/test/scoped_machine.h"
#include "win32/test/scoped_token.h"

namespace installer {
namespace {

constexpr char16_t kProfileList[] =
    u"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\ProfileList";
// Sorts after the interactive user's SID, so the walk (last to first)
// reaches it first.
constexpr char16_t kOtherSid[] = u"S-1-5-21-9999-1002";
constexpr char16_t kOtherProfile[] = u"C:\\Users\\Other";

std::set<std::u16string> MachineSubKeys() {
  std::set<std::u16string> names;
  for (base::win::RegistryKeyIterator it(win32::HKEY_LOCAL_MACHINE, u"");
       it.Valid(); ++it) {
    names.insert(it.Name());
  }
  return names;
}

void AddProfile(const std::u16string& sid, const char16_t* image_path) {
  base::win::RegistryKey key(
      win32::HKEY_LOCAL_MACHINE,
      (std::u16string(kProfileList) + u"\\" + sid).c_str(),
      win32::KEY_SET_VALUE);
  ASSERT_TRUE(key.Valid());
  if (image_path) {
    ASSERT_EQ(key.WriteValue(u"ProfileImagePath", image_path),
              win32::ERROR_SUCCESS);
  }
}

// A mark of whose hive it is: HKEY root\Software\Mark, default value.
std::u16string ReadMark(base::win::RegistryKey* root) {
  base::win::RegistryKey mark;
  std::u16string text;
  if (mark.Open(root->Handle(), u"Software\\Mark", win32::KEY_QUERY_VALUE) ==
      win32::ERROR_SUCCESS) {
    mark.ReadValue(u"", &text);
  }
  return text;
}

struct Visit {
  std::u16string sid;
  std::u16string mark;
  // Keys below HKLM that were not there before the walk.
  std::vector<std::u16string> mounts;
};

bool Record(const std::set<std::u16string>* before, std::vector<Visit>* visits,
            bool answer, const std::u16string& sid,
            base::win::RegistryKey* root) {
  Visit visit{sid, ReadMark(root), {}};
  for (const std::u16string& name : MachineSubKeys()) {
    if (!before->count(name)) visit.mounts.push_back(name);
  }
  // The visitor may write to any hive it is given.
  base::win::RegistryKey written;
  EXPECT_EQ(written.Create(root->Handle(), u"Software\\Visited",
                           win32::KEY_SET_VALUE),
            win32::ERROR_SUCCESS);
  visits->push_back(std::move(visit));
  return answer;
}

class UserHiveVisitorTest : public win32::test::MachineTest {
 protected:
  void SetUp() override {
    // The other user's hive file, written through a mount of its own.
    ASSERT_TRUE(base::CreateDirectory(base::FilePath(kOtherProfile)));
    {
      ScopedTokenPrivilege backup(u"SeBackupPrivilege");
      ScopedTokenPrivilege restore(u"SeRestorePrivilege");
      ASSERT_EQ(win32::RegLoadKeyW(win32::HKEY_LOCAL_MACHINE, u"Prep",
                                   OtherHive().value().c_str()),
                win32::ERROR_SUCCESS);
      {
        base::win::RegistryKey mark(win32::HKEY_LOCAL_MACHINE,
                                    u"Prep\\Software\\Mark",
                                    win32::KEY_SET_VALUE);
        ASSERT_EQ(mark.WriteValue(u"", u"other"), win32::ERROR_SUCCESS);
      }
      ASSERT_EQ(win32::RegUnLoadKeyW(win32::HKEY_LOCAL_MACHINE, u"Prep"),
                win32::ERROR_SUCCESS);
    }
    AddProfile(kOtherSid, kOtherProfile);
    base::win::RegistryKey own(win32::HKEY_CURRENT_USER, u"Software\\Mark",
                               win32::KEY_SET_VALUE);
    ASSERT_EQ(own.WriteValue(u"", u"own"), win32::ERROR_SUCCESS);
    logging::SetMinLogLevel(-1);
  }
  void TearDown() override { logging::SetMinLogLevel(0); }

  static base::FilePath OtherHive() {
    return base::FilePath(kOtherProfile).Append(u"ntuser.dat");
  }

  // Whether the other user's hive file holds the key the visitor writes.
  static bool OtherHiveWasWritten() {
    ScopedTokenPrivilege backup(u"SeBackupPrivilege");
    ScopedTokenPrivilege restore(u"SeRestorePrivilege");
    EXPECT_EQ(win32::RegLoadKeyW(win32::HKEY_LOCAL_MACHINE, u"Check",
                                 OtherHive().value().c_str()),
              win32::ERROR_SUCCESS);
    bool written = false;
    {
      base::win::RegistryKey key;
      written = key.Open(win32::HKEY_LOCAL_MACHINE, u"Check\\Software\\Visited",
                         win32::KEY_QUERY_VALUE) == win32::ERROR_SUCCESS;
    }
    EXPECT_EQ(win32::RegUnLoadKeyW(win32::HKEY_LOCAL_MACHINE, u"Check"),
              win32::ERROR_SUCCESS);
    return written;
  }

  win32::test::ScopedTokenSettings token_{
      win32::test::AdministratorSettings(/*elevated=*/true)};
};

TEST_F(UserHiveVisitorTest, VisitsLoadedAndUnloadedHivesOnce) {
  // Profiles that have no hive to give: no path, an empty path, and a
  // profile folder without "ntuser.dat".
  AddProfile(u"S-1-5-21-9999-1003", nullptr);
  AddProfile(u"S-1-5-21-9999-1004", u"");
  ASSERT_TRUE(base::CreateDirectory(base::FilePath(u"C:\\Users\\NoHive")));
  AddProfile(u"S-1-5-21-9999-1005", u"C:\\Users\\NoHive");

  const std::set<std::u16string> before = MachineSubKeys();
  std::vector<Visit> visits;
  test::LogCapture log;
  VisitUserHives(base::BindRepeating(&Record, &before, &visits, true));

  ASSERT_EQ(visits.size(), 2u);
  // The walk goes from the last profile to the first.
  EXPECT_EQ(visits[0].sid, kOtherSid);
  EXPECT_EQ(visits[0].mark, u"other");
  ASSERT_EQ(visits[0].mounts.size(), 1u);
  const std::u16string& mount = visits[0].mounts[0];
  EXPECT_EQ(mount.size(), 16u);
  EXPECT_EQ(mount.find_first_not_of(u"ABCDEFGHIJKLMNOPQRSTUVWXYZ234567"),
            std::u16string::npos)
      << base::UTF16ToUTF8(mount);

  EXPECT_EQ(visits[1].sid, win32::InteractiveUserSid());
  EXPECT_EQ(visits[1].mark, u"own");
  EXPECT_TRUE(visits[1].mounts.empty());

  // Nothing stays mounted; what the visitor wrote is in the hive files.
  EXPECT_EQ(MachineSubKeys(), before);
  EXPECT_TRUE(OtherHiveWasWritten());
  EXPECT_TRUE(base::win::RegistryKey(win32::HKEY_CURRENT_USER,
                                     u"Software\\Visited",
                                     win32::KEY_QUERY_VALUE)
                  .Valid());

  EXPECT_TRUE(
      log.Contains("Hive is not loaded for user \"S-1-5-21-9999-1002\""));
  EXPECT_TRUE(log.Contains("Loaded and opened hive for sid \"" +
                           base::UTF16ToUTF8(kOtherSid) + "\""));
  EXPECT_TRUE(log.Contains("Found loaded hive for sid \"" +
                           base::UTF16ToUTF8(win32::InteractiveUserSid()) +
                           "\""));
  EXPECT_TRUE(log.Contains("Failed reading ProfileImagePath value of "));
  EXPECT_TRUE(log.Contains("Hive file not found or inaccessible "
                           "\"C:\\Users\\NoHive\\ntuser.dat\""));
  // The interactive user's own "ntuser.dat" is never loaded a second time.
  EXPECT_EQ(log.Count("Falling back to opening"), 2);
}

TEST_F(UserHiveVisitorTest, StopsAtOnceAndStillUnloads) {
  const std::set<std::u16string> before = MachineSubKeys();
  std::vector<Visit> visits;
  VisitUserHives(base::BindRepeating(&Record, &before, &visits, false));
  ASSERT_EQ(visits.size(), 1u);
  EXPECT_EQ(visits[0].sid, kOtherSid);
  EXPECT_EQ(MachineSubKeys(), before);
  EXPECT_TRUE(OtherHiveWasWritten());
}

// A process without the backup and restore privileges cannot load another
// user's hive: 1314, logged, and that user is not visited.
TEST_F(UserHiveVisitorTest, WithoutPrivilegesOnlyLoadedHivesAreVisited) {
  win32::test::ScopedTokenSettings limited(
      win32::test::AdministratorSettings(/*elevated=*/false));
  const std::set<std::u16string> before = MachineSubKeys();
  std::vector<Visit> visits;
  test::LogCapture log;
  VisitUserHives(base::BindRepeating(&Record, &before, &visits, true));
  ASSERT_EQ(visits.size(), 1u);
  EXPECT_EQ(visits[0].sid, win32::InteractiveUserSid());
  EXPECT_EQ(MachineSubKeys(), before);
  const std::string expected =
      "Failed loading user hive file \"" + OtherHive().AsUTF8Unsafe() + "\": ";
  bool found = false;
  for (const std::string& line : log.lines()) {
    if (line.find(expected) == std::string::npos) continue;
    found = true;
    EXPECT_NE(line.find("ERROR"), std::string::npos) << line;
    EXPECT_NE(line.find(logging::SystemErrorCodeToString(
                  win32::ERROR_PRIVILEGE_NOT_HELD)),
              std::string::npos)
        << line;
  }
  EXPECT_TRUE(found);
}

}  // namespace
}  // namespace installer
