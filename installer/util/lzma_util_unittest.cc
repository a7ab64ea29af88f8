/*
 * Tests LzmaUtil::UnPackArchive and UnPackDelegate against 7z archives that the 7zz tool builds on
 * the host from small file trees. Each test gets a fresh host temp folder and the output directory
 * C:\out, and injected faults are cleared before and after it, so a fault from one test cannot
 * reach the next. The round-trip tests read the unpacked tree back through its host path and
 * compare it with what the tool itself extracts. The other tests damage or rename entries of good
 * archives, inject Win32 errors, or drive the delegate directly with chosen results and sizes.
 */
#include <stdlib.h>

#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/files/file.h"
#include "base/files/file_enumerator.h"
#include "base/files/file_path.h"
#include "base/files/file_util.h"
#include "base/files/file_util_delete_copy_move.h"
#include "base/strings/utf_string_conversions.h"
#include "installer/util/lzma_util.h"
#include "installer/util/test/log_capture.h"
#include "win32/errors.h"
#include "win32/test/machine_access.h"
#include "win32/test/scoped_machine.h"

namespace installer {
namespace {

using base::FilePath;

// Archives are made by the 7-Zip tool from a tree of host files, and what
// the unpack writes is compared with what the tool itself extracts.
class LzmaUtilTest : public win32::test::MachineTest {
 protected:
  void SetUp() override {
    // Faults are cleared before SetUp's own file calls, so an injection left behind cannot make
    // CreateDirectory fail.
    win32::fault::ClearAll();
    host_ = win32::test::MakeHostTempDir("lzma_util");
    ASSERT_TRUE(base::CreateDirectory(out_));
  }
  void TearDown() override {
    win32::fault::ClearAll();
    // Removes every archive, tree, listing and reference extraction that the test made on the
    // host.
    Shell("rm -rf '" + host_ + "'");
  }

  static int Shell(const std::string& command) {
    // Output is thrown away; the result is system()'s raw status, so callers only compare it with
    // 0 for success.
    return system((command + " >/dev/null 2>&1").c_str());
  }

  // Writes |files| (relative path -> contents; a path ending in '/' is a
  // directory) under host folder |dir|.
  void WriteTree(const std::string& dir,
                 const std::map<std::string, std::string>& files) {
    for (const auto& [path, contents] : files) {
      const std::string full = dir + "/" + path;
      // A trailing '/' marks a directory. For example, "dir/empty_dir/" makes an empty folder and
      // writes no file.
      if (path.back() == '/') {
        ASSERT_EQ(Shell("mkdir -p '" + full + "'"), 0);
        continue;
      }
      // Parents are made first, so nested names such as "dir/sub/odd.bin" can be opened for
      // writing.
      ASSERT_EQ(Shell("mkdir -p \"$(dirname '" + full + "')\""), 0);
      std::ofstream(full, std::ios::binary) << contents;
    }
  }

  // Packs the tree at |tree| (host) into |name| with the tool's |switches|;
  // returns the archive's Windows path.
  FilePath Pack(const std::string& tree, const std::string& name,
                const std::string& switches) {
    const std::string archive = host_ + "/" + name;
    // The tool runs inside the tree and adds ".", so entry names are relative to the tree (for
    // example "dir/big.bin") rather than host paths.
    EXPECT_EQ(Shell("cd '" + tree + "' && 7zz a -t7z " + switches + " '" +
                    archive + "' ."),
              0);
    return FilePath(win32::ToWindowsPath(archive));
  }

  // Relative path -> contents ("<dir>" for a directory) of a host tree.
  static std::map<std::string, std::string>
  ReadHostTree(const std::string& root) {
    std::map<std::string, std::string> tree;
    const std::string listing = root + ".list";
    // The listing is written beside the root rather than inside it, so it never lists itself. find
    // prints "./a.txt", which substr(2) below turns into "a.txt"; sorting gives a fixed order.
    Shell("cd '" + root + "' && find . -mindepth 1 | sort > '" + listing + "'");
    std::ifstream list(listing);
    for (std::string line; std::getline(list, line);) {
      const std::string path = root + "/" + line;
      std::ifstream in(path, std::ios::binary);
      std::string contents(std::istreambuf_iterator<char>(in), {});
      // A directory reads as an empty stream, so the marker is what tells an empty directory apart
      // from an empty file.
      if (Shell("test -d '" + path + "'") == 0) contents = "<dir>";
      tree[line.substr(2)] = contents;
    }
    return tree;
  }

  std::string HostOf(const FilePath& path) {
    std::string host;
    EXPECT_TRUE(win32::ToHostPath(path.value(), &host));
    return host;
  }

  // What the tool extracts from |archive|.
  std::map<std::string, std::string> ToolExtracts(const FilePath& archive) {
    const std::string dir = host_ + "/reference";
    // Drops the previous reference extraction, so the trees of different archives in one test
    // never mix.
    Shell("rm -rf '" + dir + "'");
    EXPECT_EQ(Shell("7zz x -y -o'" + dir + "' '" + HostOf(archive) + "'"), 0);
    return ReadHostTree(dir);
  }

  static std::string Bytes(size_t size, unsigned seed) {
    std::string data(size, '\0');
    for (size_t i = 0; i < size; ++i) {
      // The state advances by a multiply and add that wraps at unsigned width, and (seed >> 16) %
      // 7 keeps each byte in 'a' to 'g'. The same size and seed always give the same bytes.
      seed = seed * 1103515245 + 12345;
      data[i] = static_cast<char>((seed >> 16) % 7 + 'a');
    }
    return data;
  }

  std::string host_;
  const FilePath out_{u"C:\\out"};
};

TEST_F(LzmaUtilTest, UnpacksWhatTheToolExtracts) {
  const std::string tree = host_ + "/tree";
  std::map<std::string, std::string> files = {
      {"a.txt", "hello"},
      {"empty", ""},
      {"dir/big.bin", Bytes(300000, 1)},
      {"dir/sub/odd.bin", Bytes(5000, 2)},
      {"dir/empty_dir/", ""},
  };
  // Forty more files, sized 100, 137, … up to 100 + 39 * 37 = 1543 bytes, give each archive many
  // small entries.
  for (int i = 0; i < 40; ++i) {
    files["many/f" + std::to_string(i)] = Bytes(100 + i * 37, i);
  }
  WriteTree(tree, files);
  // Machine code for the branch filters.
  ASSERT_EQ(Shell("cp /bin/true '" + tree + "/prog.exe'"), 0);

  const struct {
    const char* name;
    const char* switches;
  } kKinds[] = {
      {"solid_lzma2", "-ms=on -m0=LZMA2"},
      {"non_solid", "-ms=off -m0=LZMA2"},
      {"lzma", "-m0=LZMA"},
      {"bcj", "-mf=BCJ -m0=LZMA"},
      {"bcj2", "-mf=BCJ2 -m0=LZMA2"},
      {"copy", "-mx=0"},
  };
  // The same tree is packed with solid and non-solid blocks, LZMA and LZMA2, the BCJ and BCJ2
  // branch filters and stored data (-mx=0). Each archive unpacks into its own subdirectory, so
  // results cannot overlap.
  for (const auto& kind : kKinds) {
    SCOPED_TRACE(kind.name);
    const FilePath archive =
        Pack(tree, std::string(kind.name) + ".7z", kind.switches);
    const FilePath out = out_.Append(base::UTF8ToUTF16(kind.name));
    FilePath last_file;
    EXPECT_EQ(LzmaUtil::UnPackArchive(archive, out, &last_file),
              UNPACK_NO_ERROR);
    // The whole unpacked tree, including empty files and directories, must equal the tool's own
    // extraction.
    EXPECT_EQ(ReadHostTree(HostOf(out)), ToolExtracts(archive));
    // last_file holds the path of the last file entry written, so it must lie under this kind's
    // directory and exist.
    EXPECT_TRUE(out.IsParent(last_file));
    EXPECT_TRUE(base::PathExists(last_file));
  }
}

TEST_F(LzmaUtilTest, UnpacksThePackedArchiveInTwoSteps) {
  // The shipped form: the files in one solid block with BCJ2 and LZMA2,
  // that archive alone in an LZMA-packed one.
  const std::string tree = host_ + "/tree";
  std::map<std::string, std::string> files = {
      {"lumora.exe", Bytes(70000, 7)},
      {"1.2.3.4/lumora.dll", Bytes(90000, 8)},
      {"1.2.3.4/locales/en-US.pak", "strings"},
  };
  WriteTree(tree, files);
  ASSERT_EQ(Shell("cp /bin/true '" + tree + "/1.2.3.4/setup.exe'"), 0);
  const FilePath inner = Pack(tree, "lumora.7z", "-ms=on -mf=BCJ2 -m0=LZMA2");
  const std::string packed_tree = host_ + "/packed";
  ASSERT_EQ(Shell("mkdir -p '" + packed_tree + "' && mv '" + HostOf(inner) +
                  "' '" + packed_tree + "/'"),
            0);
  const FilePath packed = Pack(packed_tree, "packed.7z", "-m0=LZMA");

  FilePath unpacked_archive;
  ASSERT_EQ(
      LzmaUtil::UnPackArchive(packed, out_.Append(u"step1"), &unpacked_archive),
      UNPACK_NO_ERROR);
  // The outer archive holds one file, so the path reported for it is that file's place under
  // step1.
  EXPECT_EQ(unpacked_archive, out_.Append(u"step1\\lumora.7z"));
  ASSERT_EQ(
      LzmaUtil::UnPackArchive(unpacked_archive, out_.Append(u"step2"), nullptr),
      UNPACK_NO_ERROR);
  // The second step is checked against the original host tree, not against a tool extraction.
  EXPECT_EQ(ReadHostTree(HostOf(out_.Append(u"step2"))), ReadHostTree(tree));
}

TEST_F(LzmaUtilTest, DirectoriesOnly) {
  const std::string tree = host_ + "/tree";
  WriteTree(tree, {{"a/", ""}, {"a/b/", ""}, {"c/", ""}});
  const FilePath archive = Pack(tree, "dirs.7z", "");
  // An archive of directory entries only succeeds, with nullptr given for output_file, and still
  // creates the nested a\b.
  EXPECT_EQ(LzmaUtil::UnPackArchive(archive, out_, nullptr), UNPACK_NO_ERROR);
  EXPECT_TRUE(base::DirectoryExists(out_.Append(u"a\\b")));
  EXPECT_TRUE(base::DirectoryExists(out_.Append(u"c")));
}

TEST_F(LzmaUtilTest, ArchivesThatCannotBeRead) {
  const std::string tree = host_ + "/tree";
  WriteTree(tree, {{"a.txt", Bytes(20000, 3)}, {"b.txt", Bytes(20000, 4)}});
  const FilePath good = Pack(tree, "good.7z", "-ms=on");
  const std::string good_host = HostOf(good);
  // The archive's size places the damage below: half of it for truncation, and 10 bytes before the
  // end for the header byte.
  const long size = static_cast<long>(*base::GetFileSize(good));

  // A missing archive; one that another open keeps from being read.
  EXPECT_EQ(LzmaUtil::UnPackArchive(FilePath(u"C:\\missing.7z"), out_, nullptr),
            UNPACK_ARCHIVE_NOT_FOUND);
  {
    // The archive is held open with reads denied to others, so UnPackArchive finds the file but
    // cannot open it (status 2). The lock ends at the closing brace.
    base::File locked(good, base::File::FLAG_OPEN_EXISTING |
                                base::File::FLAG_READ |
                                base::File::FLAG_EXCLUSIVE_READ);
    ASSERT_TRUE(locked.IsValid());
    EXPECT_EQ(LzmaUtil::UnPackArchive(good, out_, nullptr),
              UNPACK_ARCHIVE_CANNOT_OPEN);
  }

  // Damaged copies of the good archive.
  const struct {
    const char* what;
    std::string make;  // shell command on $A, the copy
    UnPackStatus status;
  } kCases[] = {
      {"not an archive", "echo nonsense > \"$A\"", UNPACK_SZAREX_OPEN_ERROR},
      {"truncated", "truncate -s " + std::to_string(size / 2) + " \"$A\"",
       UNPACK_SZAREX_OPEN_ERROR},
      {"a byte of the header",
       "printf '\\x55' | dd of=\"$A\" bs=1 seek=" + std::to_string(size - 10) +
           " conv=notrunc",
       UNPACK_SZAREX_OPEN_ERROR},
      {"a byte of the data",
       "printf '\\x55' | dd of=\"$A\" bs=1 seek=100 conv=notrunc",
       UNPACK_EXTRACT_ERROR},
  };
  int index = 0;
  // Each case damages its own copy, named through $A. Damage to the header or length fails the
  // open with status 3; a byte at offset 100 damages only the packed data, so the open succeeds
  // and decoding an entry fails with status 4.
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    const std::string copy = host_ + "/bad" + std::to_string(index++) + ".7z";
    ASSERT_EQ(Shell("cp '" + good_host + "' '" + copy + "' && A='" + copy +
                    "' && " + c.make),
              0);
    EXPECT_EQ(LzmaUtil::UnPackArchive(FilePath(win32::ToWindowsPath(copy)),
                                      out_.Append(u"bad"), nullptr),
              c.status);
  }

  // An encrypted header: unreadable without the password.
  const FilePath encrypted = Pack(tree, "secret.7z", "-psecret -mhe=on");
  // Without the password the header cannot be read, so the open fails and no entry is written.
  EXPECT_EQ(LzmaUtil::UnPackArchive(encrypted, out_.Append(u"secret"), nullptr),
            UNPACK_SZAREX_OPEN_ERROR);
  EXPECT_FALSE(base::PathExists(out_.Append(u"secret\\a.txt")));
}

TEST_F(LzmaUtilTest, RefusesNamesThatLeaveTheOutputDirectory) {
  const std::string tree = host_ + "/tree";
  WriteTree(tree, {{"a.txt", "first"}, {"z.txt", "evil"}});
  const FilePath base_archive = Pack(tree, "base.7z", "-ms=off");
  const std::string base_host = HostOf(base_archive);
  // Covers parent traversal, rooted and drive names, a drive-relative name, device names with and
  // without extensions, a stream name, and a ".." followed by a space.
  const char* kNames[] = {
      "../evil.txt",   "sub/../../evil.txt", "/abs.txt",
      "C:\\evil.txt",  "C:evil.txt",         "CON",
      "sub/nul.txt",   "com1.log",           "a.txt:stream",
      "sub/.. /x.txt",
  };
  int index = 0;
  for (const char* name : kNames) {
    SCOPED_TRACE(name);
    const std::string copy = host_ + "/r" + std::to_string(index++) + ".7z";
    // Renaming z.txt keeps a.txt as the earlier entry, so a.txt is written before the refused name
    // stops the unpack.
    ASSERT_EQ(Shell("cp '" + base_host + "' '" + copy + "' && 7zz rn '" + copy +
                    "' z.txt '" + name + "'"),
              0);
    const FilePath out = out_.Append(u"x");
    test::LogCapture log;
    EXPECT_EQ(LzmaUtil::UnPackArchive(FilePath(win32::ToWindowsPath(copy)), out,
                                      nullptr),
              UNPACK_CREATE_FILE_ERROR);
    // Every refused form, device and stream names included, is expected to log this same message.
    EXPECT_TRUE(log.Contains("Path contains a parent directory traversal"));
    // Only the entry before the refused one was written.
    EXPECT_TRUE(base::PathExists(out.Append(u"a.txt")));
    // Clears the output directory, so the next name starts from an empty directory.
    ASSERT_TRUE(base::DeletePathRecursively(out));
  }
  // Nothing landed anywhere else on the drive.
  EXPECT_FALSE(base::PathExists(FilePath(u"C:\\evil.txt")));
  EXPECT_FALSE(base::PathExists(FilePath(u"C:\\abs.txt")));
  EXPECT_FALSE(base::PathExists(out_.Append(u"evil.txt")));
  EXPECT_FALSE(base::PathExists(out_.Append(u"x.txt")));
}

TEST_F(LzmaUtilTest, WriteFailures) {
  const std::string tree = host_ + "/tree";
  WriteTree(tree, {{"a.txt", Bytes(10000, 5)}, {"b.txt", Bytes(10000, 6)}});
  const FilePath solid = Pack(tree, "solid.7z", "-ms=on");

  // A full disk at the commit of a file.
  win32::fault::Inject("WriteFile", win32::ERROR_DISK_FULL, u"C:\\out\\full");
  // The WriteFile fault applies only to paths under C:\out\full, so the status is 13. a.txt never
  // appears, because a file takes its name only once it is complete.
  EXPECT_EQ(LzmaUtil::UnPackArchive(solid, out_.Append(u"full"), nullptr),
            UNPACK_DISK_FULL);
  win32::fault::ClearAll();
  EXPECT_FALSE(base::PathExists(out_.Append(u"full\\a.txt")));

  // The output directory's parent is a file.
  ASSERT_TRUE(base::WriteFile(out_.Append(u"file"), "x"));
  // The output directory cannot be created below a regular file, which gives status 7.
  EXPECT_EQ(LzmaUtil::UnPackArchive(solid, out_.Append(u"file\\out"), nullptr),
            UNPACK_CREATE_FILE_ERROR);

  // The temporary file that a solid block needs cannot be made: the entry's
  // failure follows and decides.
  win32::fault::Inject("CreateFileW", win32::ERROR_ACCESS_DENIED, u".tmp");
  // With CreateFileW failing for paths matching ".tmp", the solid block's temporary file cannot be
  // made. The reported status is the entry's extract error (4), not a create-file error.
  EXPECT_EQ(LzmaUtil::UnPackArchive(solid, out_.Append(u"notemp"), nullptr),
            UNPACK_EXTRACT_ERROR);
}

// Dots inside a name, longer names such as "console.txt", and "com10" or "lpt0.txt" are allowed. A
// trailing space after "..", a device stem followed by a space or dot ("Nul .txt", "prn."), and
// "com" with a superscript digit are refused.
TEST_F(LzmaUtilTest, EntryNamesThatStayInsideTheOutputDirectory) {
  const struct {
    const char16_t* name;
    bool safe;
  } kCases[] = {
      {u"a.txt", true},
      {u"dir\\sub/file.dll", true},
      {u"..foo\\bar..", true},
      {u"console.txt", true},
      {u"com10", true},
      {u"lpt0.txt", true},
      {u"..", false},
      {u"a\\..\\..\\b", false},
      {u"a/.. /b", false},
      {u"\\rooted", false},
      {u"/rooted", false},
      {u"\\\\server\\share\\x", false},
      {u"C:\\abs", false},
      {u"c:relative", false},
      {u"file.txt:stream", false},
      {u"CON", false},
      {u"dir\\aux.h", false},
      {u"Nul .txt", false},
      {u"com1", false},
      {u"LPT9.log", false},
      {u"com\u00b9", false},
      {u"prn.", false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(FilePath(c.name).AsUTF8Unsafe());
    EXPECT_EQ(UnPackDelegate::IsSafeEntryPath(FilePath(c.name)), c.safe);
  }
}

// Each open failure maps to a status: memory errors give 11, I/O errors give 14, and every other
// listed result gives 3.
TEST_F(LzmaUtilTest, OpenErrorsBecomeStatuses) {
  using seven_zip::SevenZipResult;
  const struct {
    SevenZipResult result;
    UnPackStatus status;
  } kCases[] = {
      {SevenZipResult::kMemoryError, UNPACK_ALLOCATE_ERROR},
      {SevenZipResult::kCrcError, UNPACK_SZAREX_OPEN_ERROR},
      {SevenZipResult::kMalformedArchive, UNPACK_SZAREX_OPEN_ERROR},
      {SevenZipResult::kUnsupported, UNPACK_SZAREX_OPEN_ERROR},
      {SevenZipResult::kEncryptedHeader, UNPACK_SZAREX_OPEN_ERROR},
      {SevenZipResult::kIoError, UNPACK_IO_DEVICE_ERROR},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(static_cast<int>(c.result));
    UnPackDelegate delegate(out_, nullptr);
    delegate.OnOpenError(c.result);
    EXPECT_EQ(delegate.unpack_error(), c.status);
  }
}

// Sizes of 2^63 and above, and INT64_MAX - 100, are refused by OnEntry before anything is created.
// The output span stays empty, the status is 7, and no file appears.
TEST_F(LzmaUtilTest, EntriesTooLargeToWriteAreRefusedFirst) {
  for (uint64_t size : {uint64_t{1} << 63, ~uint64_t{0},
                        static_cast<uint64_t>(INT64_MAX) - 100}) {
    SCOPED_TRACE(size);
    UnPackDelegate delegate(out_, nullptr);
    seven_zip::EntryInfo entry;
    entry.file_path = FilePath(u"huge.bin");
    entry.file_size = size;
    std::span<uint8_t> output;
    EXPECT_FALSE(delegate.OnEntry(entry, &output));
    EXPECT_EQ(delegate.unpack_error(), UNPACK_CREATE_FILE_ERROR);
    EXPECT_TRUE(output.empty());
    EXPECT_FALSE(base::PathExists(out_.Append(u"huge.bin")));
  }
}

}  // namespace
}  // namespace installer
