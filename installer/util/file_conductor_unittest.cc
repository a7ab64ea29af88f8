#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/files/file_path.h"
#include "base/files/file_util.h"
#include "base/files/file_util_delete_copy_move.h"
#include "installer/util/file_conductor.h"
#include "installer/util/test/log_capture.h"
#include "installer/util/test/machine_snapshot.h"
#include "win32/errors.h"
#include "win32/kernel32/file_system.h"
#include "win32/kernel32/file_types.h"
#include "win32/test/machine_access.h"
#include "win32/test/scoped_machine.h"

namespace installer {
namespace {

using base::FilePath;

class FileConductorTest : public win32::test::MachineTest {
 protected:
  void SetUp() override {
    // A second volume.
    std::error_code error;
    std::filesystem::create_directories(win32::machine::DriveHostPath(u'd'),
                                        error);
    ASSERT_FALSE(error);
    ASSERT_TRUE(base::CreateDirectory(temp_));
    ASSERT_TRUE(base::CreateDirectory(work_));
  }
  void TearDown() override { win32::fault::ClearAll(); }

  // A tree with nested directories, an empty directory, binary data and
  // files with attributes of their own.
  void MakeTree(const FilePath& root) {
    ASSERT_TRUE(base::CreateDirectory(root.Append(u"sub\\deeper")));
    ASSERT_TRUE(base::CreateDirectory(root.Append(u"empty")));
    ASSERT_TRUE(base::WriteFile(root.Append(u"a.txt"), "alpha"));
    ASSERT_TRUE(base::WriteFile(root.Append(u"sub\\b.bin"),
                                std::string("\0\x01\xff\n", 4)));
    ASSERT_TRUE(base::WriteFile(root.Append(u"sub\\deeper\\c.txt"), ""));
    ASSERT_TRUE(win32::SetFileAttributesW(root.Append(u"a.txt").value().c_str(),
                                          win32::FILE_ATTRIBUTE_READONLY |
                                              win32::FILE_ATTRIBUTE_HIDDEN |
                                              win32::FILE_ATTRIBUTE_ARCHIVE));
    ASSERT_TRUE(win32::SetFileAttributesW(
        root.Append(u"sub\\b.bin").value().c_str(),
        win32::FILE_ATTRIBUTE_HIDDEN | win32::FILE_ATTRIBUTE_ARCHIVE));
  }

  std::vector<std::string> Snapshot(std::vector<FilePath> directories) {
    directories.push_back(temp_);
    return test::TakeSnapshot({directories, {}});
  }

  bool TempIsEmpty() { return base::IsDirectoryEmpty(temp_); }

  const FilePath temp_{u"C:\\temp"};
  const FilePath work_{u"C:\\work"};
};

TEST_F(FileConductorTest, DeletedTreeComesBackIdentical) {
  // By rename, and by the manual walk when the tree cannot be moved whole.
  for (const bool whole_move_fails : {false, true}) {
    SCOPED_TRACE(whole_move_fails ? "manual walk" : "rename");
    const FilePath tree = work_.Append(whole_move_fails ? u"walk" : u"rename");
    MakeTree(tree);
    const std::vector<std::string> before = Snapshot({work_});
    if (whole_move_fails) {
      win32::fault::Inject("MoveFileExW", win32::ERROR_ACCESS_DENIED,
                           tree.value() + u"\n");
    }
    {
      FileConductor conductor(temp_);
      ASSERT_TRUE(conductor.DeleteEntry(tree));
      win32::fault::ClearAll();
      EXPECT_FALSE(base::PathExists(tree));
      EXPECT_FALSE(TempIsEmpty());
      EXPECT_TRUE(conductor.Undo());
    }
    EXPECT_EQ(before, Snapshot({work_}));
    EXPECT_TRUE(TempIsEmpty());
  }
}

TEST_F(FileConductorTest, BackupsGoWhenTheConductorGoesWithoutUndo) {
  const FilePath tree = work_.Append(u"tree");
  MakeTree(tree);
  {
    FileConductor conductor(temp_);
    ASSERT_TRUE(conductor.DeleteEntry(tree));
    ASSERT_TRUE(conductor.DeleteEntry(work_.Append(u"missing")));
  }
  EXPECT_FALSE(base::PathExists(tree));
  EXPECT_TRUE(TempIsEmpty());
}

TEST_F(FileConductorTest, CrossDriveDirectoryMoveFailingPartWayIsUndone) {
  const FilePath source(u"D:\\source");
  MakeTree(source);
  ASSERT_TRUE(base::WriteFile(source.Append(u"sub\\z_last.txt"), "zz"));
  const FilePath destination = work_.Append(u"moved");
  const std::vector<std::string> before = Snapshot({FilePath(u"D:\\"), work_});
  // One file can be neither moved nor copied: the walk stops there, after
  // other entries have crossed already.
  win32::fault::Inject("MoveFileExW", win32::ERROR_ACCESS_DENIED,
                       u"deeper\\c.txt\n");
  win32::fault::Inject("CopyFileW", win32::ERROR_ACCESS_DENIED,
                       u"deeper\\c.txt\n");
  FileConductor conductor(temp_);
  EXPECT_FALSE(conductor.MoveEntry(source, destination,
                                   /*lenient_deletion=*/false));
  win32::fault::ClearAll();
  EXPECT_TRUE(base::DirectoryExists(destination));
  conductor.Undo();
  EXPECT_EQ(before, Snapshot({FilePath(u"D:\\"), work_}));
}

TEST_F(FileConductorTest, ReadOnlySourceCopiedAcrossDrivesIsDeleted) {
  const FilePath source(u"D:\\ro.txt");
  ASSERT_TRUE(base::WriteFile(source, "read only"));
  // A copy across volumes is marked for archiving, as any new file is.
  ASSERT_TRUE(win32::SetFileAttributesW(source.value().c_str(),
                                        win32::FILE_ATTRIBUTE_READONLY |
                                            win32::FILE_ATTRIBUTE_ARCHIVE));
  const FilePath destination = work_.Append(u"ro.txt");
  const std::vector<std::string> before = Snapshot({FilePath(u"D:\\"), work_});
  FileConductor conductor(temp_);
  ASSERT_TRUE(conductor.MoveEntry(source, destination,
                                  /*lenient_deletion=*/false));
  EXPECT_FALSE(base::PathExists(source));
  std::string contents;
  EXPECT_TRUE(base::ReadFileToString(destination, &contents));
  EXPECT_EQ("read only", contents);
  conductor.Undo();
  EXPECT_EQ(before, Snapshot({FilePath(u"D:\\"), work_}));
}

TEST_F(FileConductorTest, UndoKeepsTheOnlyCopyWhenTheSourceVanished) {
  const FilePath source = work_.Append(u"file.txt");
  const FilePath destination = work_.Append(u"moved.txt");
  ASSERT_TRUE(base::WriteFile(source, "only copy"));
  // The move falls back to copy and delete, and the source is gone by the
  // time it is to be deleted.
  win32::fault::Inject("MoveFileExW", win32::ERROR_ACCESS_DENIED,
                       source.value() + u"\n");
  win32::fault::Inject("DeleteFileW", win32::ERROR_FILE_NOT_FOUND,
                       source.value());
  FileConductor conductor(temp_);
  EXPECT_TRUE(conductor.MoveEntry(source, destination,
                                  /*lenient_deletion=*/false));
  win32::fault::ClearAll();
  ASSERT_TRUE(base::DeleteFile(source));

  conductor.Undo();
  std::string contents;
  EXPECT_TRUE(base::ReadFileToString(source, &contents));
  EXPECT_EQ("only copy", contents);
  EXPECT_FALSE(base::PathExists(destination));
}

TEST_F(FileConductorTest, RefusedEntriesChangeNothing) {
  const FilePath file = work_.Append(u"file.txt");
  const FilePath existing = work_.Append(u"existing.txt");
  ASSERT_TRUE(base::WriteFile(file, "1"));
  ASSERT_TRUE(base::WriteFile(existing, "2"));
  const std::vector<std::string> before = Snapshot({work_});

  FileConductor conductor(temp_);
  EXPECT_FALSE(conductor.DeleteEntry(FilePath(u"work\\file.txt")));
  EXPECT_FALSE(conductor.MoveEntry(file, FilePath(u"relative.txt"), false));
  EXPECT_FALSE(conductor.CopyEntry(FilePath(u"relative.txt"), file));
  EXPECT_FALSE(conductor.MoveEntry(file, existing, false));
  EXPECT_FALSE(conductor.MoveEntry(work_.Append(u"missing"),
                                   work_.Append(u"new"), false));
  EXPECT_EQ(before, Snapshot({work_}));
  conductor.Undo();
  EXPECT_EQ(before, Snapshot({work_}));
}

TEST_F(FileConductorTest, CopiedTreeIsRemovedByUndo) {
  const FilePath source = work_.Append(u"source");
  MakeTree(source);
  const std::vector<std::string> before = Snapshot({work_});
  const FilePath copy = work_.Append(u"copy");
  FileConductor conductor(temp_);
  ASSERT_TRUE(conductor.CopyEntry(source, copy));
  std::string contents;
  EXPECT_TRUE(base::ReadFileToString(copy.Append(u"sub\\b.bin"), &contents));
  EXPECT_EQ(std::string("\0\x01\xff\n", 4), contents);
  EXPECT_TRUE(base::DirectoryExists(copy.Append(u"empty")));
  conductor.Undo();
  EXPECT_EQ(before, Snapshot({work_}));
}

TEST_F(FileConductorTest, LenientMoveAcceptsASourceDirectoryThatStays) {
  const FilePath source(u"D:\\lenient");
  ASSERT_TRUE(base::CreateDirectory(source));
  ASSERT_TRUE(base::WriteFile(source.Append(u"f.txt"), "f"));
  const FilePath destination = work_.Append(u"lenient");
  win32::fault::Inject("RemoveDirectoryW", win32::ERROR_SHARING_VIOLATION,
                       source.value());
  FileConductor conductor(temp_);
  EXPECT_TRUE(conductor.MoveEntry(source, destination,
                                  /*lenient_deletion=*/true));
  win32::fault::ClearAll();
  EXPECT_TRUE(base::PathExists(destination.Append(u"f.txt")));
  EXPECT_FALSE(base::PathExists(source.Append(u"f.txt")));
  EXPECT_TRUE(base::DirectoryExists(source));
}

// A file renamed into the backup whose follow-up delete fails with anything
// but "not found" was still moved: the backup is the only copy, and undo
// must move it back instead of deleting it as a copy.
TEST_F(FileConductorTest, RenamedFileWhoseSourceDeleteFailsIsUndoneAsAMove) {
  for (const win32::DWORD error :
       {win32::ERROR_SHARING_VIOLATION, win32::ERROR_ACCESS_DENIED}) {
    SCOPED_TRACE(error);
    const FilePath file = work_.Append(u"app.exe");
    ASSERT_TRUE(base::WriteFile(file, "old executable"));
    const std::vector<std::string> before = Snapshot({work_});
    {
      FileConductor conductor(temp_);
      win32::fault::Inject("DeleteFileW", error, file.value());
      EXPECT_TRUE(conductor.DeleteEntry(file));
      win32::fault::ClearAll();
      EXPECT_FALSE(base::PathExists(file));
      EXPECT_TRUE(conductor.Undo());
    }
    EXPECT_EQ(before, Snapshot({work_}));
    EXPECT_TRUE(TempIsEmpty());
  }
}

// A source that is still there after a move that copied it (across volumes)
// and a delete that failed is what makes a copy: the move fails and undo
// removes the copy only.
TEST_F(FileConductorTest, CopiedSourceThatCannotBeDeletedFailsTheMove) {
  const FilePath source(u"D:\\ro.txt");
  ASSERT_TRUE(base::WriteFile(source, "stays"));
  ASSERT_TRUE(win32::SetFileAttributesW(source.value().c_str(),
                                        win32::FILE_ATTRIBUTE_READONLY |
                                            win32::FILE_ATTRIBUTE_ARCHIVE));
  const FilePath destination = work_.Append(u"ro.txt");
  const std::vector<std::string> before = Snapshot({FilePath(u"D:\\"), work_});
  FileConductor conductor(temp_);
  win32::fault::Inject("DeleteFileW", win32::ERROR_SHARING_VIOLATION,
                       source.value());
  EXPECT_FALSE(conductor.MoveEntry(source, destination,
                                   /*lenient_deletion=*/false));
  win32::fault::ClearAll();
  EXPECT_TRUE(base::PathExists(source));
  EXPECT_TRUE(base::PathExists(destination));
  EXPECT_TRUE(conductor.Undo());
  EXPECT_EQ(before, Snapshot({FilePath(u"D:\\"), work_}));
}

// When the entry cannot be moved back, undo says so, logs where the entry
// is, and neither it nor the conductor's destruction deletes that backup.
TEST_F(FileConductorTest, UndoThatCannotMoveBackKeepsTheBackup) {
  const FilePath file = work_.Append(u"app.exe");
  ASSERT_TRUE(base::WriteFile(file, "only copy"));
  test::LogCapture log;
  {
    FileConductor conductor(temp_);
    ASSERT_TRUE(conductor.DeleteEntry(file));
    win32::fault::Inject("MoveFileExW", win32::ERROR_ACCESS_DENIED,
                         u"\n" + file.value());
    EXPECT_FALSE(conductor.Undo());
    win32::fault::ClearAll();
  }
  EXPECT_FALSE(base::PathExists(file));
  std::string kept_line;
  for (const std::string& line : log.lines()) {
    if (line.find("Keeping ") != std::string::npos) kept_line = line;
  }
  ASSERT_FALSE(kept_line.empty());
  const size_t start = kept_line.find("Keeping ") + 8;
  const FilePath backup = FilePath::FromUTF8Unsafe(
      kept_line.substr(start, kept_line.find(", the only copy") - start));
  EXPECT_EQ(backup.BaseName(), file.BaseName());
  std::string contents;
  EXPECT_TRUE(base::ReadFileToString(backup, &contents));
  EXPECT_EQ("only copy", contents);
}

// A tree moved over an installed one from an expendable source (a working
// copy its owner can make again) whose undo cannot move it back, whole or
// file by file: it is deleted where it is, so the installed tree it
// replaced comes back and the undo is complete. Only when that delete fails
// too is it kept, named as what could be neither put back nor deleted, and
// then the installed tree stays in its backup, named as the only copy.
TEST_F(FileConductorTest, ExpendableSourceThatCannotGoBackIsDeleted) {
  const struct {
    const char* name;
    bool moved_file_by_file;
    bool delete_fails;
  } kCases[] = {
      {"whole", false, false},
      {"file by file", true, false},
      {"whole, not deletable", false, true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const FilePath unpacked = work_.Append(u"unpacked");
    const FilePath source = unpacked.Append(u"app");
    const FilePath installed = work_.Append(u"installed");
    const FilePath destination = installed.Append(u"app");
    MakeTree(source);
    ASSERT_TRUE(base::CreateDirectory(destination));
    ASSERT_TRUE(base::WriteFile(destination.Append(u"old.txt"), "installed"));
    const std::vector<std::string> before = Snapshot({installed});

    test::LogCapture log;
    {
      FileConductor conductor(temp_);
      ASSERT_TRUE(conductor.DeleteEntry(destination));
      if (c.moved_file_by_file) {
        win32::fault::Inject("MoveFileExW", win32::ERROR_ACCESS_DENIED,
                             source.value());
      }
      ASSERT_TRUE(conductor.MoveEntry(source, destination,
                                      /*lenient_deletion=*/true,
                                      /*expendable=*/true));
      win32::fault::ClearAll();
      ASSERT_TRUE(base::PathExists(destination.Append(u"sub\\b.bin")));
      // Nothing can go back into the unpacked copy, nor can it be made again
      // there.
      win32::fault::Inject("MoveFileExW", win32::ERROR_SHARING_VIOLATION,
                           u"\n" + unpacked.value());
      win32::fault::Inject("CopyFileW", win32::ERROR_SHARING_VIOLATION,
                           u"\n" + unpacked.value());
      win32::fault::Inject("CreateDirectoryW", win32::ERROR_ACCESS_DENIED,
                           unpacked.value());
      if (c.delete_fails) {
        win32::fault::Inject("DeleteFileW", win32::ERROR_SHARING_VIOLATION,
                             destination.value() + u"\\a.txt");
      }
      EXPECT_EQ(conductor.Undo(), !c.delete_fails);
      win32::fault::ClearAll();
      EXPECT_EQ(conductor.UndoLeftoversRemain(), c.delete_fails);
    }
    if (!c.delete_fails) {
      EXPECT_EQ(before, Snapshot({installed}));
      EXPECT_TRUE(TempIsEmpty());
      EXPECT_EQ(log.Count("Keeping "), 0);
    } else {
      EXPECT_TRUE(log.Contains("Keeping " + destination.AsUTF8Unsafe() +
                               ": it could neither be put back at " +
                               source.AsUTF8Unsafe() + " nor deleted"));
      // The installed tree could not come back over it: its backup stays.
      EXPECT_EQ(log.Count(", the only copy of " + destination.AsUTF8Unsafe()),
                1);
      EXPECT_FALSE(TempIsEmpty());
    }
    ASSERT_TRUE(base::DeletePathRecursively(work_));
    ASSERT_TRUE(base::DeletePathRecursively(temp_));
    ASSERT_TRUE(base::CreateDirectory(work_));
    ASSERT_TRUE(base::CreateDirectory(temp_));
  }
}

// A move of a missing source gives up at once: nothing appears by waiting.
TEST_F(FileConductorTest, MoveOfAMissingSourceIsTriedOnce) {
  win32::fault::StartRecording();
  FileConductor conductor(temp_);
  EXPECT_FALSE(conductor.MoveEntry(work_.Append(u"missing.exe"),
                                   work_.Append(u"new.exe"), false));
  int moves = 0;
  for (const win32::fault::CheckedCall& call : win32::fault::StopRecording()) {
    if (call.call == "MoveFileExW") ++moves;
  }
  EXPECT_EQ(moves, 1);
}

}  // namespace
}  // namespace installer
