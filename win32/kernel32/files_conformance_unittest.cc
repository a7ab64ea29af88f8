// Conformance of the kernel's file calls: each row is one call on a small
// fixed tree and the result that the platform documents for it.
#include <unistd.h>

#include <functional>
#include <ostream>
#include <string>

#include <gtest/gtest.h>

#include "win32/errors.h"
#include "win32/kernel32/file_api.h"
#include "win32/kernel32/file_system.h"
#include "win32/kernel32/find_files.h"
#include "win32/machine/handle_table.h"
#include "win32/kernel32/last_error.h"
#include "win32/test/file_test_util.h"
#include "win32/test/scoped_machine.h"
#include "win32/machine/text.h"

namespace win32 {
namespace {

using test::kShareAll;
using test::ReadTestFile;
using test::TestPathExists;
using test::WriteTestFile;

// What a call gave: success, or the last error of its failure, and the text
// the row looks at (a path, a found name, a file's contents).
struct Outcome {
  bool ok = false;
  DWORD error = 0;
  std::u16string text;
  bool operator==(const Outcome&) const = default;
};

void PrintTo(const Outcome& outcome, std::ostream* out) {
  *out << (outcome.ok ? "success" : "error " + std::to_string(outcome.error))
       << " \"" << Utf16ToUtf8(outcome.text) << "\"";
}

Outcome Succeeded(std::u16string text = {}) { return {true, 0, text}; }
Outcome Failed(DWORD error, std::u16string text = {}) {
  return {false, error, text};
}

// Records the outcome of a call that returned |ok|, reading the last error
// before anything else can change it.
Outcome After(bool ok, std::u16string text = {}) {
  return ok ? Succeeded(text) : Failed(GetLastError(), text);
}

struct Row {
  const char* call;
  std::function<Outcome()> run;
  Outcome documented;
};

// The tree every row sees, with the current directory at C:\conf:
//   C:\conf\App       a file holding "app"
//   C:\conf\dir\      an empty folder
//   C:\conf\file.txt  a file holding "file"
class Kernel32FilesTest : public test::MachineTest {
 protected:
  void SetUp() override {
    ASSERT_TRUE(getcwd(saved_cwd_, sizeof(saved_cwd_)));
    ASSERT_TRUE(CreateDirectoryW(u"C:\\conf", nullptr));
    ASSERT_TRUE(CreateDirectoryW(u"C:\\conf\\dir", nullptr));
    ASSERT_TRUE(WriteTestFile(u"C:\\conf\\App", "app"));
    ASSERT_TRUE(WriteTestFile(u"C:\\conf\\file.txt", "file"));
    ASSERT_TRUE(SetCurrentDirectoryW(u"C:\\conf"));
  }
  void TearDown() override { ASSERT_EQ(chdir(saved_cwd_), 0); }

  static void Check(const Row& row) {
    SetLastError(0);
    EXPECT_EQ(row.run(), row.documented) << row.call;
  }

 private:
  char saved_cwd_[4096];
};

Outcome FullPath(const char16_t* path) {
  char16_t buffer[MAX_PATH];
  const DWORD length = GetFullPathNameW(path, MAX_PATH, buffer, nullptr);
  return After(length != 0, std::u16string(buffer, length));
}

// Opens an existing name for reading and gives what it holds ("" for a
// folder).
Outcome OpenExisting(const char16_t* path, DWORD flags) {
  HANDLE file = CreateFileW(path, GENERIC_READ, kShareAll, nullptr,
                            OPEN_EXISTING, flags, nullptr);
  if (file == INVALID_HANDLE_VALUE) return Failed(GetLastError());
  std::string contents;
  char buffer[64];
  DWORD read = 0;
  while (ReadFile(file, buffer, sizeof(buffer), &read, nullptr) && read > 0) {
    contents.append(buffer, read);
  }
  CloseHandle(file);
  return Succeeded(Utf8ToUtf16(contents));
}

// Creates (CREATE_ALWAYS) |path|; the text tells whether |plain_name|
// exists afterwards.
Outcome Create(const char16_t* path, const char16_t* plain_name) {
  HANDLE file = CreateFileW(path, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  const Outcome outcome =
      file == INVALID_HANDLE_VALUE ? Failed(GetLastError()) : Succeeded();
  if (file != INVALID_HANDLE_VALUE) CloseHandle(file);
  return {outcome.ok, outcome.error,
          TestPathExists(plain_name) ? u"exists" : u"absent"};
}

// The name of the first entry a search finds.
Outcome FindFirst(const char16_t* path) {
  WIN32_FIND_DATAW data;
  HANDLE find = FindFirstFileW(path, &data);
  if (find == INVALID_HANDLE_VALUE) return Failed(GetLastError());
  FindClose(find);
  return Succeeded(data.cFileName);
}

// Copies C:\conf\App onto C:\conf\file.txt while another handle has the
// target open for reading with |share|; the text is the target's contents
// afterwards.
Outcome CopyOntoTargetOpenForReading(DWORD share) {
  HANDLE reader = CreateFileW(u"C:\\conf\\file.txt", GENERIC_READ, share,
                              nullptr, OPEN_EXISTING, 0, nullptr);
  if (reader == INVALID_HANDLE_VALUE) return Failed(GetLastError(), u"open");
  const BOOL copied = CopyFileW(u"C:\\conf\\App", u"C:\\conf\\file.txt", FALSE);
  const DWORD error = copied ? 0 : GetLastError();
  CloseHandle(reader);
  return {copied != FALSE, error,
          Utf8ToUtf16(ReadTestFile(u"C:\\conf\\file.txt"))};
}

TEST_F(Kernel32FilesTest, GetFullPathNameW) {
  const Row rows[] = {
      // Trailing dots and spaces of every component go; a component left
      // empty names nothing; "." and ".." keep their meaning.
      {"App.", [] { return FullPath(u"C:\\conf\\App."); },
       Succeeded(u"C:\\conf\\App")},
      {"App<space>", [] { return FullPath(u"C:\\conf\\App "); },
       Succeeded(u"C:\\conf\\App")},
      {"a. .\\b", [] { return FullPath(u"C:\\conf\\a. .\\b"); },
       Succeeded(u"C:\\conf\\a\\b")},
      {"a\\...\\b", [] { return FullPath(u"C:\\conf\\a\\...\\b"); },
       Succeeded(u"C:\\conf\\a\\b")},
      {"a\\...", [] { return FullPath(u"C:\\conf\\a\\..."); },
       Succeeded(u"C:\\conf\\a")},
      {"a\\.\\b\\..\\c", [] { return FullPath(u"C:\\conf\\a\\.\\b\\..\\c"); },
       Succeeded(u"C:\\conf\\a\\c")},
      {"relative App.", [] { return FullPath(u"App."); },
       Succeeded(u"C:\\conf\\App")},
      // A drive letter alone is that drive's current directory: the
      // process's when it is on the drive, else the root.
      {"C:", [] { return FullPath(u"C:"); }, Succeeded(u"C:\\conf")},
      {"C:App", [] { return FullPath(u"C:App"); }, Succeeded(u"C:\\conf\\App")},
      {"D:", [] { return FullPath(u"D:"); }, Succeeded(u"D:\\")},
      // A name of dots alone ends a relative path at the folder, separator
      // kept.
      {"...", [] { return FullPath(u"..."); }, Succeeded(u"C:\\conf\\")},
      // A path relative to the current drive's directory keeps that
      // directory as stored.
      {"c:App", [] { return FullPath(u"c:App"); }, Succeeded(u"C:\\conf\\App")},
      // Elsewhere the caller's drive letter keeps its case.
      {"c:\\x", [] { return FullPath(u"c:\\x"); }, Succeeded(u"c:\\x")},
      {"d:/x/", [] { return FullPath(u"d:/x/"); }, Succeeded(u"d:\\x\\")},
  };
  for (const Row& row : rows) Check(row);
}

TEST_F(Kernel32FilesTest, CreateFileW) {
  const Row rows[] = {
      {"open App.", [] { return OpenExisting(u"C:\\conf\\App.", 0); },
       Succeeded(u"app")},
      {"open App<spaces>", [] { return OpenExisting(u"C:\\conf\\App  ", 0); },
       Succeeded(u"app")},
      {"open dir. \\..\\App",
       [] { return OpenExisting(u"C:\\conf\\dir. \\..\\App", 0); },
       Succeeded(u"app")},
      // A folder opens only with backup semantics; with a trailing
      // separator and without them it is no path at all.
      {"open dir", [] { return OpenExisting(u"C:\\conf\\dir", 0); },
       Failed(ERROR_ACCESS_DENIED)},
      {"open dir\\", [] { return OpenExisting(u"C:\\conf\\dir\\", 0); },
       Failed(ERROR_PATH_NOT_FOUND)},
      {"open dir\\ with backup semantics",
       [] {
         return OpenExisting(u"C:\\conf\\dir\\", FILE_FLAG_BACKUP_SEMANTICS);
       },
       Succeeded()},
      // A missing name is missing, separator or not.
      {"open missing\\", [] { return OpenExisting(u"C:\\conf\\missing\\", 0); },
       Failed(ERROR_FILE_NOT_FOUND)},
      {"open missing\\x\\",
       [] { return OpenExisting(u"C:\\conf\\missing\\x\\", 0); },
       Failed(ERROR_PATH_NOT_FOUND)},
      // A file named with a trailing separator is not found either way.
      {"open file.txt\\",
       [] { return OpenExisting(u"C:\\conf\\file.txt\\", 0); },
       Failed(ERROR_PATH_NOT_FOUND)},
      {"open file.txt/ with backup semantics",
       [] {
         return OpenExisting(u"C:\\conf\\file.txt/",
                             FILE_FLAG_BACKUP_SEMANTICS);
       },
       Failed(ERROR_PATH_NOT_FOUND)},
      // Creating: the stripped name is made; a trailing separator makes
      // nothing.
      {"create made. ",
       [] { return Create(u"C:\\conf\\made. ", u"C:\\conf\\made"); },
       Succeeded(u"exists")},
      {"create new.txt\\",
       [] { return Create(u"C:\\conf\\new.txt\\", u"C:\\conf\\new.txt"); },
       Failed(ERROR_PATH_NOT_FOUND, u"absent")},
  };
  for (const Row& row : rows) Check(row);
}

TEST_F(Kernel32FilesTest, FindFirstFileW) {
  const Row rows[] = {
      {"missing\\", [] { return FindFirst(u"C:\\conf\\missing\\"); },
       Failed(ERROR_PATH_NOT_FOUND)},
      {"missing\\*", [] { return FindFirst(u"C:\\conf\\missing\\*"); },
       Failed(ERROR_PATH_NOT_FOUND)},
      {"dir\\", [] { return FindFirst(u"C:\\conf\\dir\\"); },
       Failed(ERROR_FILE_NOT_FOUND)},
      {"App.", [] { return FindFirst(u"C:\\conf\\App."); }, Succeeded(u"App")},
      {"dir. ", [] { return FindFirst(u"C:\\conf\\dir. "); },
       Succeeded(u"dir")},
      {"dir\\...", [] { return FindFirst(u"C:\\conf\\dir\\..."); },
       Succeeded(u"dir")},
  };
  for (const Row& row : rows) Check(row);
}

TEST_F(Kernel32FilesTest, CopyFileW) {
  const Row rows[] = {
      // The copy writes the target while a reader that shares writing
      // keeps it open; a reader that does not share writing stops it.
      {"target open for reading, sharing read",
       [] { return CopyOntoTargetOpenForReading(FILE_SHARE_READ); },
       Failed(ERROR_SHARING_VIOLATION, u"file")},
      {"target open for reading, sharing read and write",
       [] {
         return CopyOntoTargetOpenForReading(FILE_SHARE_READ |
                                             FILE_SHARE_WRITE);
       },
       Succeeded(u"app")},
      {"copy to copy. ",
       [] {
         const Outcome copied =
             After(CopyFileW(u"C:\\conf\\App", u"C:\\conf\\copy. ", TRUE));
         return Outcome{copied.ok, copied.error,
                        Utf8ToUtf16(ReadTestFile(u"C:\\conf\\copy"))};
       },
       Succeeded(u"app")},
  };
  for (const Row& row : rows) Check(row);
}

}  // namespace
}  // namespace win32
