// Asks the system to store the browser's language packs compressed: they
// are read rarely, and the file provider of the overlay filter keeps them
// small on disk while they read as ordinary files. Best effort throughout:
// without the facility, or for a file it will not take, nothing changes.
#ifndef INSTALLER_SETUP_LOCALE_COMPRESSION_H_
#define INSTALLER_SETUP_LOCALE_COMPRESSION_H_

namespace base {
class FilePath;
}  // namespace base

namespace installer {

class WorkItemList;

// Resolves the system's compression functions, once per process.
void LoadWofFunctions();

// When the system has the compression functions, adds an item that
// compresses the "*.pak" files of |version_dir|\Locales when the list runs;
// the item never fails the list and is not undone.
void AddWofCompressLocalesWorkItem(const base::FilePath& version_dir,
                                   WorkItemList* list);

// Compresses each "*.pak" file directly in |version_dir|\Locales that the
// file provider does not hold yet. Always true.
bool CompressLocaleFiles(const base::FilePath& version_dir);

// Forgets the one-time resolution, so a test can change what the system
// offers.
void ResetWofFunctionsForTesting();

}  // namespace installer

#endif  // INSTALLER_SETUP_LOCALE_COMPRESSION_H_
