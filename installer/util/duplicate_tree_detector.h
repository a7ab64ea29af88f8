// Tells whether a destination already holds a source's file hierarchy.
#ifndef INSTALLER_UTIL_DUPLICATE_TREE_DETECTOR_H_
#define INSTALLER_UTIL_DUPLICATE_TREE_DETECTOR_H_

namespace base {
class FilePath;
}  // namespace base

namespace installer {

// True when every entry under |source| has a counterpart of the same type
// (and, for files, the same size) under |destination|. Entries only under
// the destination, timestamps and contents do not matter.
bool IsIdenticalFileHierarchy(const base::FilePath& source,
                              const base::FilePath& destination);

}  // namespace installer

#endif  // INSTALLER_UTIL_DUPLICATE_TREE_DETECTOR_H_
