// Crash keys: named text slots of fixed capacity that carry what the process
// is doing into its crash reports. Each key is a string annotation of the
// crash-reporting library; the first value set links it into the process's
// annotation list, which a crash handler reads.
//
// Two forms exist. A static key (StaticCrashKeyString) has a compiled-in
// name and capacity, lives for the whole process and is written directly.
// An allocated key (CrashKey) is made at run time through the installed
// back end; while none is installed every front-end call does nothing, so
// callers never test what AllocateCrashKey returned.
#ifndef BASE_DEBUG_CRASH_LOGGING_H_
#define BASE_DEBUG_CRASH_LOGGING_H_

#include <cstdint>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

#include "deps/crashpad/annotation.h"

namespace base::debug {

// The only capacities an allocated key may have.
enum class CrashKeySize : uint32_t {
  Size32 = 32,
  Size64 = 64,
  Size256 = 256,
  Size1024 = 1024,
};

// An allocated key. Keys are never freed: the annotation list refers to
// them until the process ends.
struct CrashKey {
  CrashKey(const char* name, uint32_t capacity);
  CrashKey(const CrashKey&) = delete;
  CrashKey& operator=(const CrashKey&) = delete;

  const char* const name;  // not copied: callers pass literals
  const uint32_t capacity;
  const std::unique_ptr<char[]> value;  // capacity bytes, no terminator
  crashpad::Annotation annotation;      // same name, over `value`
};

// A static key of `Capacity` bytes: any capacity, values cut to it. Meant
// for objects of static storage duration (it is listed for good once set).
template <uint32_t Capacity>
using StaticCrashKeyString = crashpad::StringAnnotation<Capacity>;

// The process-wide crash-key implementation.
class CrashKeyBackend {
 public:
  virtual ~CrashKeyBackend() = default;
  // A key of the name and capacity, or null for an unsupported capacity.
  virtual CrashKey* Allocate(const char* name, uint32_t capacity) = 0;
  // Sets the value, cut to the key's capacity.
  virtual void Set(CrashKey* key, std::string_view value) = 0;
  virtual void Clear(CrashKey* key) = 0;
  virtual void DumpToStream(std::ostream& out) = 0;
};

// Front end; every call is safe without a back end and with a null key.
CrashKey* AllocateCrashKey(const char* name, uint32_t capacity);
inline CrashKey* AllocateCrashKey(const char* name, CrashKeySize size) {
  return AllocateCrashKey(name, static_cast<uint32_t>(size));
}
void SetCrashKeyValue(CrashKey* key, std::string_view value);
void ClearCrashKeyValue(CrashKey* key);

// Sets a key for the life of the object and clears it afterwards.
class ScopedCrashKey {
 public:
  ScopedCrashKey(CrashKey* key, std::string_view value);
  ScopedCrashKey(const ScopedCrashKey&) = delete;
  ScopedCrashKey& operator=(const ScopedCrashKey&) = delete;
  ~ScopedCrashKey();

 private:
  CrashKey* key_;
};

// Replaces (and destroys) the back end installed before, if any.
void InstallCrashKeyBackend(std::unique_ptr<CrashKeyBackend> backend);

// Installs the in-process back end, which keeps every value in the key
// itself for the crash handler to read.
void CreateCrashKeyBackend();

// The value of the newest listed annotation of that name, as a crash
// handler would read it; none when no key of that name has had a value.
std::optional<std::string> ReadCrashKeyValue(std::string_view name);

}  // namespace base::debug

#endif  // BASE_DEBUG_CRASH_LOGGING_H_
