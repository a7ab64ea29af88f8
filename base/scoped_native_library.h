// Owner of one loaded library, freed when the owner goes, together with the
// error of the load that produced it.
#ifndef BASE_SCOPED_NATIVE_LIBRARY_H_
#define BASE_SCOPED_NATIVE_LIBRARY_H_

#include "base/native_library.h"

namespace base {

class FilePath;

class ScopedNativeLibrary {
 public:
  ScopedNativeLibrary();
  // Takes ownership of |library|.
  explicit ScopedNativeLibrary(NativeLibrary library);
  // Loads |library_path| (LoadNativeLibrary), keeping the error.
  explicit ScopedNativeLibrary(const FilePath& library_path);
  ScopedNativeLibrary(NativeLibrary library,
                      const NativeLibraryLoadError& error);
  ScopedNativeLibrary(ScopedNativeLibrary&& other);
  ScopedNativeLibrary& operator=(ScopedNativeLibrary&& other);
  ScopedNativeLibrary(const ScopedNativeLibrary&) = delete;
  ScopedNativeLibrary& operator=(const ScopedNativeLibrary&) = delete;
  virtual ~ScopedNativeLibrary();

  bool is_valid() const { return library_ != nullptr; }
  NativeLibrary get() const { return library_; }

  // Null when no library is held.
  void* GetFunctionPointer(const char* function_name) const;

  // Frees the held library and takes |library|. Passing the library that is
  // held already is a programming error.
  void reset(NativeLibrary library = nullptr);

  // Gives up ownership.
  [[nodiscard]] NativeLibrary release();

  const NativeLibraryLoadError* GetError() const { return &error_; }

 private:
  NativeLibrary library_ = nullptr;
  NativeLibraryLoadError error_;
};

}  // namespace base

#endif  // BASE_SCOPED_NATIVE_LIBRARY_H_
