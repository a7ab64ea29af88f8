/*
 * Reads, sets and removes process environment variables through the wide-character system calls,
 * converting names and values from and to UTF-8. A lookup that misses is tried once more with the
 * name's case flipped, the direction chosen by its first letter.
 */
#include "base/environment.h"

#include <vector>

#include "base/strings/string_util.h"
#include "base/strings/utf_string_conversions.h"
#include "win32/kernel32/environment.h"

namespace base {

namespace {

// The platform's largest variable, with its terminator.
constexpr size_t kMaxValueLength = 32767;

// A length of 0, or one reaching the buffer size, gives no value; otherwise the length excludes
// the terminator.
std::optional<std::string> GetVarOnce(std::string_view name) {
  std::vector<char16_t> buffer(kMaxValueLength);
  const std::u16string wide_name = UTF8ToWide(name);
  const uint32_t length = win32::GetEnvironmentVariableW(
      wide_name.c_str(), buffer.data(), static_cast<uint32_t>(buffer.size()));
  if (length == 0 || length >= kMaxValueLength) return std::nullopt;
  return WideToUTF8(std::u16string_view(buffer.data(), length));
}

}  // namespace

Environment::~Environment() = default;

std::unique_ptr<Environment> Environment::Create() {
  return std::make_unique<Environment>();
}

// For "path" a miss retries "PATH", and for "Path" it retries "path"; a name starting with
// anything but an ASCII letter gets one lookup.
std::optional<std::string> Environment::GetVar(std::string_view name) {
  if (std::optional<std::string> value = GetVarOnce(name)) return value;
  if (name.empty()) return std::nullopt;
  const char first = name[0];
  if (first >= 'a' && first <= 'z') return GetVarOnce(ToUpperASCII(name));
  if (first >= 'A' && first <= 'Z') return GetVarOnce(ToLowerASCII(name));
  return std::nullopt;
}

bool Environment::SetVar(std::string_view name, const std::string& value) {
  return win32::SetEnvironmentVariableW(UTF8ToWide(name).c_str(),
                                        UTF8ToWide(value).c_str()) != 0;
}

// A null value removes the variable.
bool Environment::UnSetVar(std::string_view name) {
  return win32::SetEnvironmentVariableW(UTF8ToWide(name).c_str(), nullptr) !=
         0;
}

bool Environment::HasVar(std::string_view name) {
  return GetVar(name).has_value();
}

}  // namespace base
