// PathService: the process-wide answer to "where is ...?" for well-known
// paths, looked up by integer key (base_paths.h, base_paths_win.h and the
// product keys of the set-up driver).
//
// Answers come from a chain of provider functions, the most recently
// registered first, and are cached per key. An override replaces a key's
// answer for the rest of the process and clears the cache, since any cached
// key may have been derived from the overridden one. The current directory
// (CURRENT_DIR) is read afresh every time and is never cached.
#ifndef BASE_PATH_SERVICE_H_
#define BASE_PATH_SERVICE_H_

#include "base/files/file_path.h"

namespace base {

class PathService {
 public:
  // Writes the path for |key| to |result| and returns true, or returns false
  // and leaves |result| alone when no provider knows the key. Must not write
  // |result| when it returns false.
  using ProviderFunc = bool (*)(int key, FilePath* result);

  PathService() = delete;

  // The path for |key|. A path with a ".." component is made absolute
  // first. False when no provider answers or the answer is empty.
  static bool Get(int key, FilePath* result);

  // Makes |path| the answer for |key|. With |create|, the directory is made
  // first (an existing one is fine). Without |is_absolute|, |path| is made
  // absolute first. False when either step fails; nothing changes then.
  static bool OverrideAndCreateIfNeeded(int key, const FilePath& path,
                                        bool is_absolute, bool create);

  static bool IsOverridden(int key);

  // Puts |provider| at the front of the chain, so it is asked before every
  // provider registered earlier and before the built-in ones. The key range
  // documents which keys it answers; it is not enforced.
  static void RegisterProvider(ProviderFunc provider, int key_start,
                               int key_end);
};

}  // namespace base

#endif  // BASE_PATH_SERVICE_H_
