// Replaces a file's whole content so that a crash or a power loss leaves
// either the old content or the new one, never a mix: the data goes to a
// new temporary file beside the target, is flushed, and then takes the
// target's place.
#ifndef BASE_FILES_IMPORTANT_FILE_WRITER_H_
#define BASE_FILES_IMPORTANT_FILE_WRITER_H_

#include <string_view>

#include "base/files/file.h"

namespace base {

class FilePath;

class ImportantFileWriter {
 public:
  // Puts the file at the first path in the place of the second one.
  using ReplaceFileFunction = bool (*)(const FilePath& from_path,
                                       const FilePath& to_path,
                                       File::Error* error);

  ImportantFileWriter() = delete;

  // Writes |data| to |path| atomically; false when the temporary file could
  // not be created, written, flushed or put in place (the target then keeps
  // its old content). Outcomes are recorded in "ImportantFile.*" histograms
  // under "." + |histogram_suffix| (bare names for an empty suffix) and
  // under ".All". The thread must be allowed to block.
  static bool WriteFileAtomically(const FilePath& path, std::string_view data,
                                  std::string_view histogram_suffix = {});

  // The same with the replace step given. Unless |from_instance|, the
  // target's directory is registered with the temporary-file cleaner.
  static bool WriteFileAtomicallyImpl(const FilePath& path,
                                      std::string_view data,
                                      std::string_view histogram_suffix,
                                      bool from_instance,
                                      ReplaceFileFunction replace);
};

// Deletes the temporary file of a failed write: through |tmp_file| when it
// is valid and can be marked delete-on-close, else by path. When deleting
// by path fails and the thread has a default sequenced runner, another
// attempt is posted to it 250 ms later, up to attempt 7.
void DeleteTmpFileWithRetry(File tmp_file, const FilePath& tmp_file_path,
                            int attempt);

}  // namespace base

#endif  // BASE_FILES_IMPORTANT_FILE_WRITER_H_
