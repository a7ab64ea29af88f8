// The set-up's working directory beside the install, "QUISK Browser\Temp",
// for one run of a road that changes the install. The work items' backups
// and the unpacked archive live there while the run lasts, and what a
// rollback could not put back stays there after it, as the only copy. So
// every road ends its run by one rule: only a run that put a whole working
// browser in place clears the directory; any other run removes just its own
// working files (scheduling for deletion at the next restart what cannot go
// now) and keeps the rest, naming each kept entry in the log.
#ifndef INSTALLER_SETUP_SETUP_TEMP_DIR_H_
#define INSTALLER_SETUP_SETUP_TEMP_DIR_H_

#include <vector>

#include "base/files/file_path.h"
#include "installer/util/self_cleaning_temp_dir.h"

namespace installer {

class SetupTempDir {
 public:
  // How a run ended, as far as the directory is concerned.
  enum class Outcome {
    // A whole new version and its browser are in place: nothing that an
    // earlier run kept is needed any more.
    kBrowserInstalled,
    // The run's changes all went through, but what an earlier run kept is
    // not the run's to judge (the rename of executables that an earlier
    // update left).
    kChangesMade,
    // The run failed, rolled back or not: what its rollback left stays.
    kFailed,
  };

  SetupTempDir();
  SetupTempDir(const SetupTempDir&) = delete;
  SetupTempDir& operator=(const SetupTempDir&) = delete;
  // Ends the run as a failed one when Finish was not called.
  ~SetupTempDir();

  // Creates |parent_dir|\Temp and any missing parents, and notes what an
  // earlier run left in it. Fails when the directory cannot be made.
  bool Initialize(const base::FilePath& parent_dir);

  // The directory; empty until initialised.
  const base::FilePath& path() const { return temp_dir_.path(); }

  // What Initialize found in the directory, left by earlier runs.
  const std::vector<base::FilePath>& found() const { return found_; }

  // Makes a new folder in the directory for this run's unpacked archive and
  // names it as the run's own (AddOwnEntry). An earlier run's such folder
  // that is still there goes with it. Empty, with the thread's last error
  // set, when the folder cannot be made.
  base::FilePath CreateUnpackFolder();

  // Names |entry|, inside the directory, as this run's own working copy (the
  // unpacked archive): it goes at the end of the run whatever the outcome.
  void AddOwnEntry(const base::FilePath& entry);

  // Ends the run (once). An entry holding no file never stays. Returns the
  // entries that this run left and that stay, each named in the log: with
  // kFailed, those holding a file, which only a rollback that could not put
  // the file back leaves behind.
  std::vector<base::FilePath> Finish(Outcome outcome);

 private:
  bool WasFound(const base::FilePath& entry) const;
  bool IsOwn(const base::FilePath& entry) const;

  SelfCleaningTempDir temp_dir_;
  std::vector<base::FilePath> found_;
  std::vector<base::FilePath> own_;
  bool finished_ = false;
};

// Logs that a run's rollback could not undo everything: what it could not
// put back is where the records before say, and |kept|, the entries that
// SetupTempDir::Finish kept, are named as where it is kept in the directory.
void LogIncompleteRollback(const std::vector<base::FilePath>& kept);

}  // namespace installer

#endif  // INSTALLER_SETUP_SETUP_TEMP_DIR_H_
