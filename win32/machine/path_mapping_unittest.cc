/*
 * Tests the translation between Windows paths and host paths: canonical forms, refused inputs,
 * drive letters mapped under the machine root with Z: as the host root, the reverse mapping, round
 * trips and case-insensitive lookup of existing names. The lookup tests also check that folder
 * changes made outside the process are noticed. Each PathMappingTest runs under the MachineTest
 * fixture, which supplies machine_root(). The last two tests check the upper-casing and
 * UTF-8/UTF-16 helpers the mapping relies on.
 */
#include <fcntl.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include "win32/errors.h"
#include "win32/kernel32/last_error.h"
#include "win32/machine/machine.h"
#include "win32/machine/path_mapping.h"
#include "win32/machine/text.h"
#include "win32/test/scoped_machine.h"
#include "win32/user32/char_case.h"

namespace win32 {
namespace {

class PathMappingTest : public test::MachineTest {};

TEST_F(PathMappingTest, CanonicalForms) {
  // Each input must canonicalize to its output. Drive letters are upper-cased and forward slashes
  // become backslashes. Doubled and trailing separators are dropped, "." and ".." are resolved
  // with ".." stopping at the drive root, and a "\\?\" prefix is removed.
  struct Case {
    const char16_t* in;
    const char16_t* out;
  } cases[] = {
      {u"C:\\", u"C:\\"},
      {u"c:/", u"C:\\"},
      {u"c:\\Program Files\\App", u"C:\\Program Files\\App"},
      {u"C:/a/b/", u"C:\\a\\b"},
      {u"C:\\a\\\\b", u"C:\\a\\b"},
      {u"C:\\a\\.\\b\\..\\c", u"C:\\a\\c"},
      {u"C:\\..\\..\\a", u"C:\\a"},
      {u"\\\\?\\C:\\x\\y", u"C:\\x\\y"},
      {u"d:\\data", u"D:\\data"},
      {u"Z:\\tmp", u"Z:\\tmp"},
      // Names lose their trailing dots and spaces; "." and ".." do not.
      {u"C:\\App.", u"C:\\App"},
      {u"C:\\a. .\\b  ", u"C:\\a\\b"},
      {u"C:\\a\\...\\b\\ ", u"C:\\a\\b"},
      {u"C:\\a\\b.\\..\\.\\c", u"C:\\a\\c"},
      {u"C:\\.a.b", u"C:\\.a.b"},
  };
  for (const Case& c : cases) {
    std::u16string out;
    // ASSERT stops at the first input refused outright, since comparing its output would mean
    // nothing.
    ASSERT_TRUE(CanonicalizeWindowsPath(c.in, &out)) << Utf16ToUtf8(c.in);
    EXPECT_EQ(out, c.out) << Utf16ToUtf8(c.in);
  }
}

// Empty paths, UNC shares and names holding a wildcard, a colon or an angle bracket have no host
// form.
TEST_F(PathMappingTest, RefusedForms) {
  struct Case {
    const char16_t* in;
    DWORD error;
  } cases[] = {
      {u"", ERROR_PATH_NOT_FOUND},
      {u"\\\\server\\share\\file", ERROR_BAD_NETPATH},
      {u"C:\\a*b", ERROR_INVALID_NAME},
      {u"C:\\a\\b:c", ERROR_INVALID_NAME},
      {u"C:\\a<b", ERROR_INVALID_NAME},
  };
  for (const Case& c : cases) {
    std::string host;
    // Cleared first so that an error left by an earlier case cannot pass for this one's.
    SetLastError(0);
    EXPECT_FALSE(ToHostPath(c.in, &host)) << Utf16ToUtf8(c.in);
    EXPECT_EQ(GetLastError(), c.error) << Utf16ToUtf8(c.in);
  }
}

TEST_F(PathMappingTest, DrivesMapIntoTheRoot) {
  std::string host;
  ASSERT_TRUE(ToHostPath(u"C:\\Windows\\System32", &host));
  EXPECT_EQ(host, machine_root() + "/drive_c/Windows/System32");
  ASSERT_TRUE(ToHostPath(u"e:\\x\\y.txt", &host));
  EXPECT_EQ(host, machine_root() + "/drive_e/x/y.txt");
  ASSERT_TRUE(ToHostPath(u"Z:\\usr\\bin", &host));
  EXPECT_EQ(host, "/usr/bin");
  ASSERT_TRUE(ToHostPath(u"Z:\\", &host));
  EXPECT_EQ(host, "/");
}

TEST_F(PathMappingTest, HostToWindows) {
  // In the reverse direction, a path inside a drive folder gets its letter back, the bare drive
  // folder becomes the drive root and a trailing slash is dropped. Anything else is shown under
  // Z:.
  EXPECT_EQ(ToWindowsPath(machine_root() + "/drive_c/Users"), u"C:\\Users");
  EXPECT_EQ(ToWindowsPath(machine_root() + "/drive_c"), u"C:\\");
  EXPECT_EQ(ToWindowsPath(machine_root() + "/drive_d/a/"), u"D:\\a");
  EXPECT_EQ(ToWindowsPath("/usr/lib"), u"Z:\\usr\\lib");
  EXPECT_EQ(ToWindowsPath("/"), u"Z:\\");
  // A sibling of the drive folders is not a drive.
  std::u16string sibling = Utf8ToUtf16(machine_root() + "/drive_cx");
  // Builds the expected Z: form of the sibling by hand, swapping each slash for a backslash.
  for (char16_t& c : sibling) {
    if (c == u'/') c = u'\\';
  }
  // "drive_cx" shares the "drive_c" prefix but is a different folder, so it must not be read as
  // C:.
  EXPECT_EQ(ToWindowsPath(machine_root() + "/drive_cx"), u"Z:" + sibling);
}

TEST_F(PathMappingTest, RoundTrip) {
  // Spaces, parentheses and non-ASCII letters must survive the trip through the UTF-8 host form
  // unchanged.
  const char16_t* paths[] = {u"C:\\Program Files (x86)\\A b\\c.exe", u"D:\\x",
                             u"C:\\Users\\User\\\u00e9t\u00e9"};
  for (const char16_t* path : paths) {
    std::string host;
    ASSERT_TRUE(ToHostPath(path, &host));
    EXPECT_EQ(ToWindowsPath(host), path);
  }
}

TEST_F(PathMappingTest, FindsExistingNamesWhateverTheCase) {
  std::string host;
  ASSERT_TRUE(ToHostPath(u"C:\\Program Files\\MyApp", &host));
  // The folder and the mixed-case file are made directly on the host, not through the mapping.
  ASSERT_EQ(mkdir(host.c_str(), 0755), 0);
  int fd = open((host + "/Readme.TXT").c_str(), O_CREAT | O_WRONLY, 0644);
  ASSERT_GE(fd, 0);
  close(fd);

  std::string found;
  // Every component is spelled in another case, and the result must use the spelling already on
  // disk for each existing name.
  ASSERT_TRUE(ToHostPath(u"c:\\PROGRAM FILES\\myapp\\README.txt", &found));
  EXPECT_EQ(found, host + "/Readme.TXT");
  // Case is preserved for names that do not exist yet, below existing ones.
  ASSERT_TRUE(ToHostPath(u"C:\\program files\\MYAPP\\New\\Sub.txt", &found));
  // "New" and "Sub.txt" do not exist, so they keep the case given, while the existing components
  // keep the disk's spelling.
  EXPECT_EQ(found, host + "/New/Sub.txt");
}

// Lookups without case remember what a folder holds; whatever changes the
// folder afterwards, by any means and in any process, must show.
TEST_F(PathMappingTest, CaseLookupFollowsChangesMadeElsewhere) {
  std::string dir;
  ASSERT_TRUE(ToHostPath(u"C:\\Lookup", &dir));
  ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
  // Returns only the last component of the mapped path, which is the spelling the lookup chose.
  auto lookup = [](const char16_t* path) {
    std::string host;
    EXPECT_TRUE(ToHostPath(path, &host));
    return host.substr(host.find_last_of('/') + 1);
  };
  auto touch = [](const std::string& path) {
    const int fd = open(path.c_str(), O_CREAT | O_WRONLY, 0644);
    ASSERT_GE(fd, 0);
    close(fd);
  };
  // Nothing matches yet, so the name comes back as asked.
  EXPECT_EQ(lookup(u"C:\\Lookup\\ALPHA"), "ALPHA");

  // Created behind the layer's back.
  touch(dir + "/Alpha");
  // The file was made with open() directly, so a remembered empty listing would wrongly keep
  // "ALPHA".
  EXPECT_EQ(lookup(u"C:\\Lookup\\ALPHA"), "Alpha");
  // Renamed, then removed.
  ASSERT_EQ(rename((dir + "/Alpha").c_str(), (dir + "/alpha2").c_str()), 0);
  // After the rename, "ALPHA" matches nothing, and "ALPHA2" matches the new name.
  EXPECT_EQ(lookup(u"C:\\Lookup\\ALPHA"), "ALPHA");
  EXPECT_EQ(lookup(u"C:\\Lookup\\ALPHA2"), "alpha2");
  ASSERT_EQ(unlink((dir + "/alpha2").c_str()), 0);
  EXPECT_EQ(lookup(u"C:\\Lookup\\ALPHA2"), "ALPHA2");

  // Created by another process.
  const pid_t child = fork();
  if (child == 0) {
    const int fd = open((dir + "/aLpHa").c_str(), O_CREAT | O_WRONLY, 0644);
    _exit(fd >= 0 ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(lookup(u"C:\\Lookup\\ALPHA"), "aLpHa");

  // Two names that differ only in case: either serves while one is left.
  touch(dir + "/Beta");
  touch(dir + "/bEta");
  // Both names match, so either is accepted. Whichever was returned is then removed, and the
  // lookup must switch to the survivor.
  const std::string first = lookup(u"C:\\Lookup\\BETA");
  ASSERT_TRUE(first == "Beta" || first == "bEta") << first;
  ASSERT_EQ(unlink((dir + "/" + first).c_str()), 0);
  EXPECT_EQ(lookup(u"C:\\Lookup\\BETA"), first == "Beta" ? "bEta" : "Beta");

  // The folder itself replaced by another of the same name.
  ASSERT_EQ(rename(dir.c_str(), (dir + ".old").c_str()), 0);
  ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
  EXPECT_EQ(lookup(u"C:\\Lookup\\ALPHA"), "ALPHA");
  touch(dir + "/alpha");
  EXPECT_EQ(lookup(u"C:\\Lookup\\ALPHA"), "alpha");
}

TEST_F(PathMappingTest, MachineIsSeeded) {
  // A new machine must already hold these folders under drive C.
  const char* folders[] = {"Windows/System32",
                           "Program Files",
                           "Program Files (x86)",
                           "ProgramData",
                           "Users/User/AppData/Local/Temp",
                           "Users/User/AppData/Roaming",
                           "Users/Public"};
  for (const char* folder : folders) {
    struct stat st;
    std::string path = machine_root() + "/drive_c/" + folder;
    EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
  }
}

TEST(CharCaseTest, UpperCaseMapping) {
  // Each UTF-16 unit maps on its own: Latin, Latin-1, Latin Extended and Cyrillic letters gain
  // their capitals. The division sign has no case and is returned unchanged.
  EXPECT_EQ(UpperCaseUnit(u'a'), u'A');
  EXPECT_EQ(UpperCaseUnit(u'Z'), u'Z');
  EXPECT_EQ(UpperCaseUnit(u'\u00e9'), u'\u00c9');
  EXPECT_EQ(UpperCaseUnit(u'\u00f7'), u'\u00f7');
  EXPECT_EQ(UpperCaseUnit(u'\u0142'), u'\u0141');
  EXPECT_EQ(UpperCaseUnit(u'\u0430'), u'\u0410');
  EXPECT_TRUE(EqualsIgnoreCase(u"Program Files", u"PROGRAM files"));
  EXPECT_FALSE(EqualsIgnoreCase(u"\u0141", u"a"));
}

TEST(TextTest, Conversions) {
  // The sample holds one-, two- and four-byte UTF-8 sequences, and the last becomes a surrogate
  // pair in UTF-16.
  EXPECT_EQ(Utf8ToUtf16("a\xc3\xa9\xf0\x9f\x98\x80"), u"a\u00e9\U0001F600");
  EXPECT_EQ(Utf16ToUtf8(u"a\u00e9\U0001F600"), "a\xc3\xa9\xf0\x9f\x98\x80");
  // The split literal ends the hex escape, so "a" is not read as part of \xff. The invalid byte
  // becomes U+FFFD, and decoding resumes at the next character.
  EXPECT_EQ(Utf8ToUtf16("\xff"
                        "a"),
            u"\ufffd"
            "a");
  // A lone high surrogate likewise becomes U+FFFD, which UTF-8 encodes in three bytes.
  EXPECT_EQ(Utf16ToUtf8(std::u16string(1, 0xD800)), "\xef\xbf\xbd");
}

}  // namespace
}  // namespace win32
