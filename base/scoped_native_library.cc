/*
 * Owns at most one loaded native library, unloads it on destruction or reset, and keeps the load
 * error alongside. Moves pass ownership through release, so exactly one owner ever unloads a
 * handle.
 */
#include "base/scoped_native_library.h"

#include <utility>

#include "base/check.h"

namespace base {

ScopedNativeLibrary::ScopedNativeLibrary() = default;

ScopedNativeLibrary::ScopedNativeLibrary(NativeLibrary library)
    : library_(library) {}

ScopedNativeLibrary::ScopedNativeLibrary(const FilePath& library_path) {
  // A failed load leaves library_ null, and error_ holds the details that GetError returns.
  library_ = LoadNativeLibrary(library_path, &error_);
}

ScopedNativeLibrary::ScopedNativeLibrary(NativeLibrary library,
                                         const NativeLibraryLoadError& error)
    : library_(library), error_(error) {}

ScopedNativeLibrary::ScopedNativeLibrary(ScopedNativeLibrary&& other)
    : library_(other.release()), error_(other.error_) {}

ScopedNativeLibrary& ScopedNativeLibrary::operator=(
    ScopedNativeLibrary&& other) {
  if (this != &other) {
    reset(other.release());
    error_ = other.error_;
  }
  return *this;
}

ScopedNativeLibrary::~ScopedNativeLibrary() {
  if (library_) UnloadNativeLibrary(library_);
}

void* ScopedNativeLibrary::GetFunctionPointer(const char* function_name) const {
  if (!library_) return nullptr;
  return GetFunctionPointerFromNativeLibrary(library_, function_name);
}

void ScopedNativeLibrary::reset(NativeLibrary library) {
  // Resetting to the held handle would unload it and then keep it, so only null or a different
  // handle is accepted.
  CHECK(library == nullptr || library != library_);
  if (library_) UnloadNativeLibrary(library_);
  library_ = library;
}

NativeLibrary ScopedNativeLibrary::release() {
  NativeLibrary library = library_;
  library_ = nullptr;
  return library;
}

}  // namespace base
