// Temporary files and directories, and execute protection.
#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/files/file_util.h"
#include "base/strings/string_number_conversions.h"
#include "base/strings/utf_string_conversions.h"
#include "base/uuid.h"
#include "base/win/security_descriptor.h"
#include "win32/errors.h"
#include "win32/test/machine_access.h"
#include "win32/kernel32/file_api.h"
#include "win32/kernel32/file_system.h"
#include "win32/kernel32/handles.h"
#include "win32/kernel32/last_error.h"
#include "win32/advapi32/object_security.h"
#include "win32/test/ace_text.h"
#include "win32/test/file_test_util.h"
#include "win32/test/scoped_machine.h"
#include "win32/test/scoped_token.h"

namespace base {
namespace {

// Both hold the same UUID, one in lower case and one in upper case. The upper-case form shows that
// only the lower-case text is accepted as part of a temporary name.
constexpr char16_t kUuid[] = u"3f2504e0-4f89-41d3-9a0c-0305e82c3301";
constexpr char16_t kUpperUuid[] = u"3F2504E0-4F89-41D3-9A0C-0305E82C3301";
// One line in the text that AclToText produces; DeniesExecute looks for exactly this line.
constexpr char kDenyExecuteToEveryone[] = "D;;0x20;S-1-1-0";

// Each test starts with C:\temptest created, and SetUp asserts on that; TearDown clears any
// injected faults.
class TemporaryFileTest : public win32::test::MachineTest {
 protected:
  void SetUp() override {
    ASSERT_TRUE(win32::CreateDirectoryW(dir_.value().c_str(), nullptr));
  }
  void TearDown() override { win32::fault::ClearAll(); }

  const FilePath dir_{u"C:\\temptest"};
};

TEST_F(TemporaryFileTest, ParseTemporaryFileName) {
  const std::u16string uuid(kUuid);
  // Formatting only appends the extension and adds no UUID.
  EXPECT_EQ(FormatTemporaryFileName(u"abc").value(), u"abc.tmp");
  const struct {
    std::u16string name;
    std::optional<std::u16string> prefix;
  } cases[] = {
      {u"C:\\d\\prefix" + uuid + u".tmp", u"prefix"},
      {u"important.json" + uuid + u".tmp", u"important.json"},
      {u"x" + uuid + u".tmp", u"x"},
      // A prefix of at least one character is needed.
      {uuid + u".tmp", std::nullopt},
      // Only the exact extension, and only the lower-case UUID that names
      // are made with.
      {u"x" + uuid + u".TMP", std::nullopt},
      {u"x" + std::u16string(kUpperUuid) + u".tmp", std::nullopt},
      {u"x" + uuid, std::nullopt},
      {u"x" + uuid + u".tmpx", std::nullopt},
      {u"x3f2504e0-4f89-41d3-9a0c-0305e82c330g.tmp", std::nullopt},
      {u"x3f2504e0x4f89-41d3-9a0c-0305e82c3301.tmp", std::nullopt},
      {u"", std::nullopt},
  };
  // For example, "x" + uuid + ".tmp" leaves a 37-character stem: the last 36 are the UUID and "x"
  // is the prefix. A bare uuid + ".tmp" leaves exactly 36 characters and is rejected. For the full
  // path, only the base name is parsed.
  for (const auto& c : cases) {
    SCOPED_TRACE(WideToUTF8(c.name));
    EXPECT_EQ(ParseTemporaryFileName(FilePath(c.name)), c.prefix);
  }
}

TEST_F(TemporaryFileTest, CreatesUniqueFilesWithPrefixAndLowerCaseUuid) {
  FilePath first;
  File file = CreateAndOpenTemporaryFileInDir(dir_, &first, 0, u"pre");
  ASSERT_TRUE(file.IsValid());
  EXPECT_EQ(first.DirName(), dir_);
  EXPECT_EQ(ParseTemporaryFileName(first), u"pre");
  const std::u16string name = first.BaseName().value();
  // The prefix "pre" is three characters, so the UUID is the 36 characters that follow. Formatting
  // the parsed UUID in lower case must give back the same text, which proves it was written in
  // lower case.
  const std::u16string uuid = name.substr(3, 36);
  const Uuid parsed = Uuid::ParseCaseInsensitive(WideToUTF8(uuid));
  ASSERT_TRUE(parsed.is_valid());
  EXPECT_EQ(UTF8ToWide(parsed.AsLowercaseString()), uuid);

  // Open for reading and writing, shared with nobody.
  EXPECT_EQ(file.WriteAtCurrentPos("data", 4), 4);
  // The default flags open the file for exclusive reading and writing, so even an open that shares
  // everything fails with a sharing violation.
  EXPECT_EQ(win32::CreateFileW(first.value().c_str(), win32::GENERIC_READ,
                               win32::test::kShareAll, nullptr,
                               win32::OPEN_EXISTING, 0, nullptr),
            win32::INVALID_HANDLE_VALUE);
  EXPECT_EQ(win32::GetLastError(), win32::ERROR_SHARING_VIOLATION);

  // It may be deleted on close.
  FilePath second;
  // Only default flags are used, and they include FLAG_CAN_DELETE_ON_CLOSE, which lets
  // DeleteOnClose be turned on so the file is gone after Close.
  File other = CreateAndOpenTemporaryFileInDir(dir_, &second);
  ASSERT_TRUE(other.IsValid());
  EXPECT_NE(first, second);
  EXPECT_TRUE(other.DeleteOnClose(true));
  other.Close();
  EXPECT_FALSE(win32::test::TestPathExists(second.value()));

  // The plain form closes the file at once.
  FilePath closed;
  ASSERT_TRUE(CreateTemporaryFileInDir(dir_, &closed));
  // With no prefix the stem is exactly the 36-character UUID, so parsing finds no prefix. The
  // content is empty because nothing was written before the file was closed.
  EXPECT_EQ(ParseTemporaryFileName(closed), std::nullopt);  // no prefix
  EXPECT_EQ(win32::test::ReadTestFile(closed.value()), "");
  EXPECT_TRUE(DeleteFile(closed));

  FilePath in_temp;
  // CreateTemporaryFile places its file in the directory that GetTempDir reports.
  ASSERT_TRUE(CreateTemporaryFile(&in_temp));
  FilePath temp_dir;
  ASSERT_TRUE(GetTempDir(&temp_dir));
  EXPECT_EQ(in_temp.DirName(), temp_dir);
}

TEST_F(TemporaryFileTest, GivesUpAfterOneHundredNames) {
  // A missing directory fails every attempt.
  FilePath path(u"untouched");
  // Every attempt fails with not-found. The invalid File carries the last attempt's error, and the
  // path given in is left as it was.
  File file = CreateAndOpenTemporaryFileInDir(dir_.Append(u"missing"), &path);
  EXPECT_FALSE(file.IsValid());
  EXPECT_EQ(file.error_details(), File::FILE_ERROR_NOT_FOUND);
  EXPECT_EQ(path.value(), u"untouched");

  // Names that exist are drawn again: 99 taken names still give a file,
  // 100 do not.
  for (int occurrence = 1; occurrence <= 99; ++occurrence) {
    // Fails the nth CreateFileW matching "temptest" for each n from 1 to 99, which leaves the
    // 100th attempt, the last allowed, to succeed. The second round fails all 100.
    win32::fault::Inject("CreateFileW", win32::ERROR_FILE_EXISTS, u"temptest",
                         occurrence);
  }
  EXPECT_TRUE(CreateAndOpenTemporaryFileInDir(dir_, &path).IsValid());
  // Removes the first round's faults before the second round is injected.
  win32::fault::ClearAll();
  for (int occurrence = 1; occurrence <= 100; ++occurrence) {
    win32::fault::Inject("CreateFileW", win32::ERROR_FILE_EXISTS, u"temptest",
                         occurrence);
  }
  file = CreateAndOpenTemporaryFileInDir(dir_, &path);
  EXPECT_FALSE(file.IsValid());
  EXPECT_EQ(file.error_details(), File::FILE_ERROR_EXISTS);
  // The last error is the one from the final CreateFileW attempt.
  EXPECT_EQ(win32::GetLastError(), win32::ERROR_FILE_EXISTS);
}

TEST_F(TemporaryFileTest, FindNewestTemporaryFile) {
  // A directory that holds no files gives nothing.
  EXPECT_EQ(FindNewestTemporaryFile(dir_, u"state"), std::nullopt);

  // Names and their ages in minutes; the youngest that qualifies wins.
  const std::u16string uuid(kUuid);
  // Only the first two entries qualify, aged 30 and 20 minutes, so files[1] is the newest. The
  // others are just one minute old, so getting files[1] back proves they were skipped.
  const struct {
    std::u16string name;
    int minutes;
  } files[] = {
      {u"state" + uuid + u".tmp", 30},
      {u"state3f2504e0-4f89-41d3-9a0c-0305e82c3302.tmp", 20},
      // Matched by the pattern, but the prefix differs or the case is not
      // the one names are made with.
      {u"statefull" + uuid + u".tmp", 1},
      {u"xstate" + uuid + u".tmp", 1},
      {u"state" + std::u16string(kUpperUuid).replace(0, 1, u"4") + u".tmp", 1},
      {u"state3f2504e0-4f89-41d3-9a0c-0305e82c3303.TMP", 1},
  };
  const Time now = Time::Now();
  for (const auto& f : files) {
    const FilePath path = dir_.Append(f.name);
    File file(path, File::FLAG_CREATE_ALWAYS | File::FLAG_WRITE);
    ASSERT_TRUE(file.IsValid());
    // The last SetFileTime argument is the last-write time, which is what FindNewestTemporaryFile
    // compares.
    const win32::FILETIME time = (now - Minutes(f.minutes)).ToFileTime();
    ASSERT_TRUE(
        win32::SetFileTime(file.GetPlatformFile(), nullptr, nullptr, &time));
  }
  EXPECT_EQ(FindNewestTemporaryFile(dir_, u"state"),
            dir_.Append(files[1].name));
  // No file carries the prefix "other".
  EXPECT_EQ(FindNewestTemporaryFile(dir_, u"other"), std::nullopt);
}

TEST_F(TemporaryFileTest, FindNewestTemporaryFileNeedsDirAndPrefix) {
  // The CHECKs in FindNewestTemporaryFile end the process when the prefix is empty or when the
  // directory is empty.
  EXPECT_DEATH(FindNewestTemporaryFile(dir_, u""), "");
  EXPECT_DEATH(FindNewestTemporaryFile(FilePath(), u"x"), "");
}

TEST_F(TemporaryFileTest, CreateTemporaryDirInDir) {
  FilePath first;
  ASSERT_TRUE(CreateTemporaryDirInDir(dir_, u"source", &first));
  EXPECT_TRUE(DirectoryExists(first));
  EXPECT_EQ(first.DirName(), dir_);
  // prefix, process id, '_', a non-negative number.
  const std::u16string name = first.BaseName().value();
  // The name must be the prefix, the process id and an underscore, followed by decimal digits
  // only. RandInt draws from a non-negative range, so no minus sign can appear.
  const std::u16string head =
      u"source" + UintToWString(win32::GetCurrentProcessId()) + u"_";
  ASSERT_TRUE(name.starts_with(head));
  const std::u16string number = name.substr(head.size());
  ASSERT_FALSE(number.empty());
  EXPECT_TRUE(std::all_of(number.begin(), number.end(),
                          [](char16_t c) { return c >= u'0' && c <= u'9'; }));

  FilePath second;
  // An empty prefix is allowed here, unlike in FindNewestTemporaryFile.
  ASSERT_TRUE(CreateTemporaryDirInDir(dir_, u"", &second));
  EXPECT_NE(first, second);

  // 49 taken names still give a directory, 50 do not.
  for (int occurrence = 1; occurrence <= 49; ++occurrence) {
    // 49 failures leave the 50th attempt, the last allowed, to succeed. The next round fails all
    // 50, and new_dir is then left as it was.
    win32::fault::Inject("CreateDirectoryW", win32::ERROR_ALREADY_EXISTS,
                         u"temptest", occurrence);
  }
  FilePath third;
  EXPECT_TRUE(CreateTemporaryDirInDir(dir_, u"x", &third));
  win32::fault::ClearAll();
  for (int occurrence = 1; occurrence <= 50; ++occurrence) {
    win32::fault::Inject("CreateDirectoryW", win32::ERROR_ALREADY_EXISTS,
                         u"temptest", occurrence);
  }
  FilePath untouched(u"untouched");
  EXPECT_FALSE(CreateTemporaryDirInDir(dir_, u"x", &untouched));
  EXPECT_EQ(untouched.value(), u"untouched");
  // The last error is the one from the final CreateDirectoryW.
  EXPECT_EQ(win32::GetLastError(), win32::ERROR_ALREADY_EXISTS);
}

// Token settings for the interactive user, with membership in Administrators, UAC and elevation
// chosen by the three flags.
win32::TokenSettings Settings(bool administrator, bool uac, bool elevated) {
  win32::TokenSettings settings;
  settings.user_sid = win32::InteractiveUserSid();
  settings.administrator = administrator;
  settings.uac = uac;
  settings.elevated = elevated;
  return settings;
}

TEST_F(TemporaryFileTest, AdminWithDefaultElevationAndSecureTempDir) {
  {
    // The system temporary directory is created under an administrator token whose scope ends
    // before the cases run.
    win32::test::ScopedTokenSettings elevated(
        win32::test::AdministratorSettings(true));
    ASSERT_TRUE(win32::CreateDirectoryW(u"C:\\Windows\\SystemTemp", nullptr));
  }
  FilePath user_temp;
  ASSERT_TRUE(GetTempDir(&user_temp));
  // Only an administrator with UAC off counts. With UAC on, even the elevated token is a split,
  // full token rather than the default type, so it gives false.
  const struct {
    const char* name;
    win32::TokenSettings settings;
    bool expected;
  } cases[] = {
      {"standard user", Settings(false, true, false), false},
      {"standard user, no UAC", Settings(false, false, false), false},
      {"administrator, limited token", Settings(true, true, false), false},
      {"administrator, elevated token", Settings(true, true, true), false},
      {"administrator, no UAC", Settings(true, false, false), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    win32::test::ScopedTokenSettings token(c.settings);
    EXPECT_EQ(IsUserAdminWithDefaultElevation(), c.expected);
    FilePath secure;
    ASSERT_TRUE(GetSecureTempDirectory(&secure));
    // The secure directory is SystemTemp exactly when the user is an administrator with default
    // elevation; otherwise it is the ordinary temporary directory.
    EXPECT_EQ(secure.value(),
              c.expected ? u"C:\\Windows\\SystemTemp" : user_temp.value());
  }
}

using Lines = std::vector<std::string>;

// The file's DACL as lines of text. "<unreadable>" stands in when the descriptor or DACL cannot be
// read, and it never equals the deny line, so DeniesExecute then gives false.
Lines DaclOf(const FilePath& path) {
  std::optional<win::SecurityDescriptor> sd =
      win::SecurityDescriptor::FromFile(path, win32::DACL_SECURITY_INFORMATION);
  if (!sd || !sd->dacl()) return {"<unreadable>"};
  return win32::test::AclToText(sd->dacl()->get());
}

bool DeniesExecute(const FilePath& path) {
  const Lines dacl = DaclOf(path);
  return std::find(dacl.begin(), dacl.end(), kDenyExecuteToEveryone) !=
         dacl.end();
}

TEST_F(TemporaryFileTest, PreventExecuteMappingOnlyInTemporaryDirectories) {
  FilePath temp_dir;
  ASSERT_TRUE(GetTempDir(&temp_dir));
  const FilePath in_temp = temp_dir.Append(u"download.exe");
  const FilePath deeper = temp_dir.Append(u"sub").Append(u"tool.exe");
  const FilePath elsewhere = dir_.Append(u"program.exe");
  ASSERT_TRUE(WriteFile(in_temp, "x"));
  ASSERT_TRUE(CreateDirectory(deeper.DirName()));
  ASSERT_TRUE(WriteFile(deeper, "x"));
  ASSERT_TRUE(WriteFile(elsewhere, "x"));

  EXPECT_TRUE(PreventExecuteMapping(in_temp));
  EXPECT_TRUE(DeniesExecute(in_temp));
  EXPECT_TRUE(PreventExecuteMapping(deeper));
  EXPECT_TRUE(DeniesExecute(deeper));

  // A snapshot of the DACL before the refused call; comparing it afterwards shows the call changed
  // nothing.
  const Lines before = DaclOf(elsewhere);
  EXPECT_FALSE(PreventExecuteMapping(elsewhere));
  EXPECT_EQ(DaclOf(elsewhere), before);
  // Not the temporary directory itself, nor a file that does not exist.
  EXPECT_FALSE(PreventExecuteMapping(temp_dir));
  EXPECT_FALSE(PreventExecuteMapping(temp_dir.Append(u"missing.exe")));

  // Without the path check, anywhere.
  EXPECT_TRUE(PreventExecuteMappingInternal(elsewhere, true));
  EXPECT_TRUE(DeniesExecute(elsewhere));
}

TEST_F(TemporaryFileTest, PreventExecuteMappingInSecureTempForAdmins) {
  // An administrator with UAC off, so SystemTemp counts as a temporary directory.
  win32::test::ScopedTokenSettings token(Settings(true, false, false));
  ASSERT_TRUE(win32::CreateDirectoryW(u"C:\\Windows\\SystemTemp", nullptr));
  const FilePath file(u"C:\\Windows\\SystemTemp\\setup.exe");
  ASSERT_TRUE(WriteFile(file, "x"));
  EXPECT_TRUE(PreventExecuteMapping(file));
  EXPECT_TRUE(DeniesExecute(file));
}

TEST_F(TemporaryFileTest, NoExecuteFlagProtectsTemporaryFiles) {
  FilePath temp_dir;
  ASSERT_TRUE(GetTempDir(&temp_dir));
  FilePath path;
  // With FLAG_NO_EXECUTE passed as an extra flag, the new file already denies execute as soon as
  // it is created.
  File file =
      CreateAndOpenTemporaryFileInDir(temp_dir, &path, File::FLAG_NO_EXECUTE);
  ASSERT_TRUE(file.IsValid());
  EXPECT_TRUE(DeniesExecute(path));
}

}  // namespace
}  // namespace base
