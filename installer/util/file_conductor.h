// Performs the file-system side of the tree work items so that every change
// can be undone: deleting moves the entry into a fresh backup directory,
// moves and copies fall back to a manual walk of the tree, and each change
// is journalled. Undo replays the journal newest first; destroying the
// conductor without an undo removes the backup directories.
#ifndef INSTALLER_UTIL_FILE_CONDUCTOR_H_
#define INSTALLER_UTIL_FILE_CONDUCTOR_H_

#include <functional>
#include <variant>
#include <vector>

#include "base/containers/circular_deque.h"
#include "base/files/file_path.h"

namespace installer {

class FileConductor {
 public:
  explicit FileConductor(const base::FilePath& temp_path);
  FileConductor(const FileConductor&) = delete;
  FileConductor& operator=(const FileConductor&) = delete;
  // Deletes every backup directory and what was moved into it.
  ~FileConductor();

  // With |expendable| the entry that a delete or move takes away is a
  // working copy that its owner can make again (an unpacked archive), never
  // the only copy of anything: an undo that cannot put it back deletes it
  // where it is instead, so that an earlier undo can put back what it had
  // replaced there. Only when that delete fails too is it kept, and the
  // undo fails.

  // Moves the file or tree at |path| into a new backup directory; succeeds
  // also when |path| does not exist.
  bool DeleteEntry(const base::FilePath& path, bool expendable = false);
  // Moves a file or tree to |destination|, which must not exist; true only
  // when something was moved. With |lenient_deletion| a source that cannot
  // be deleted after being copied does not fail the move.
  bool MoveEntry(const base::FilePath& source,
                 const base::FilePath& destination, bool lenient_deletion,
                 bool expendable = false);
  // Copies a file or tree to |destination|, which must not exist.
  bool CopyEntry(const base::FilePath& source,
                 const base::FilePath& destination);

  // Undoes every journalled change, newest first, and forgets the backup
  // directories (they were emptied and removed by the undo; one emptied that
  // would not go is removed with the conductor). False when a change could
  // not be undone: what could not be put back stays in its backup
  // directory, named by an error record, and is never deleted by the
  // conductor.
  bool Undo();

  // After an Undo that returned false: whether what it could not undo is
  // still as it left it. A later undo of another change may yet take such a
  // leftover away (one that moves back the directory holding an extra copy),
  // so that in the end the change is undone after all.
  bool UndoLeftoversRemain() const;

 private:
  // |from| was moved to |to| and no longer exists.
  struct MoveRecord {
    base::FilePath from;
    base::FilePath to;
    bool expendable;
  };
  // The conductor created the directory.
  struct CreatedDirectoryRecord {
    base::FilePath path;
  };
  // The conductor removed the (emptied) directory.
  struct RemovedDirectoryRecord {
    base::FilePath path;
    bool expendable;
  };
  // The conductor created |to| as a copy; the source still exists.
  struct CopyRecord {
    base::FilePath to;
  };
  // |from| was copied to |to| and then deleted.
  struct CopyAndMoveRecord {
    base::FilePath from;
    base::FilePath to;
    bool expendable;
  };
  using UndoRecord =
      std::variant<MoveRecord, CreatedDirectoryRecord, RemovedDirectoryRecord,
                   CopyRecord, CopyAndMoveRecord>;

  // What a failed undo left: a file or directory kept as the only copy of
  // what could not be put back, one that should have gone (also an
  // expendable entry that could neither go back nor be deleted), or a
  // directory that should have come back.
  struct Leftover {
    enum Kind { kKept, kExtra, kMissingDirectory };
    Kind kind;
    base::FilePath path;
  };

  enum class MoveResult { kMoved, kNotFound, kFailed };
  enum class DirectoryResult { kDone, kNotADirectory, kFailed };

  // How a move treats its source: |lenient| as MoveEntry's
  // |lenient_deletion|, |expendable| as its |expendable|.
  struct MoveMode {
    bool lenient;
    bool expendable;
  };

  // Called for each child of a directory walk with (child, destination
  // child, track); false fails the walk.
  using Step =
      std::function<bool(const base::FilePath&, const base::FilePath&, bool)>;

  bool CreateDirectoryWithRetry(const base::FilePath& path, bool track);
  base::FilePath CreateBackupDirectory();
  MoveResult MoveCore(const base::FilePath& source,
                      const base::FilePath& destination, MoveMode mode,
                      bool track);
  DirectoryResult ProcessDirectory(const base::FilePath& source,
                                   const base::FilePath& destination,
                                   bool track, const Step& step);
  bool CopyAndDeleteCore(const base::FilePath& source,
                         const base::FilePath& destination, MoveMode mode,
                         bool track);
  bool CopyCore(const base::FilePath& source,
                const base::FilePath& destination);
  // Removes the emptied |source| directory after its children were moved
  // out: kMoved on success or, with a lenient |mode|, on failure too.
  MoveResult RemoveEmptiedDirectory(const base::FilePath& source,
                                    MoveMode mode);
  // False when |record| could not be undone.
  bool UndoOne(const UndoRecord& record);
  // For an undo that could not put the expendable |moved| back at
  // |original|: deletes it. False, keeping it and saying so, when that
  // fails too.
  bool DiscardExpendable(const base::FilePath& moved,
                         const base::FilePath& original);
  // Logs that |backup| stays where it is as the only copy of |original|.
  static void KeepBackup(const base::FilePath& backup,
                         const base::FilePath& original);

  const base::FilePath temp_path_;
  base::CircularDeque<UndoRecord> undo_journal_;
  base::CircularDeque<base::FilePath> paths_to_delete_;
  // The backup directories made, which the undo removes once emptied.
  std::vector<base::FilePath> backups_;
  std::vector<Leftover> leftovers_;
};

}  // namespace installer

#endif  // INSTALLER_UTIL_FILE_CONDUCTOR_H_
