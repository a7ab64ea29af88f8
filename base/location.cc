/*
 * Builds and prints source locations. Current and CreateForTesting both go through the private
 * constructor, which shortens the file name with StripRelativePrefix. Current records its caller's
 * return address as the program counter. ToString and WriteIntoTrace only read the four stored
 * fields.
 */
#include "base/location.h"

#include <cstdio>
#include <cstring>
#include <utility>

#include "deps/perfetto/traced_value.h"

namespace base {

namespace {

// Source names read "../../base/..." (or "..\..\base\..." in Windows form):
// the two leading steps carry no information. Names without them, such as
// those made up at run time, are kept whole.
const char* StripRelativePrefix(const char* file_name) {
  if (file_name == nullptr) return nullptr;
  // Six is the length of both "../../" and its backslash form, so one count serves both
  // comparisons.
  constexpr size_t kPrefixLength = 6;
  if (std::strncmp(file_name, "../../", kPrefixLength) == 0 ||
      std::strncmp(file_name, "..\\..\\", kPrefixLength) == 0) {
    return file_name + kPrefixLength;
  }
  return file_name;
}

}  // namespace

Location::Location(const char* function_name, const char* file_name,
                   int line_number, const void* program_counter)
    : function_name_(function_name), file_name_(StripRelativePrefix(file_name)),
      line_number_(line_number), program_counter_(program_counter) {}

Location Location::Current(const char* function_name, const char* file_name,
                           int line_number) {
  // Because Current is never inlined, the return address is a point inside the function that
  // called it.
  return Location(function_name, file_name, line_number,
                  __builtin_return_address(0));
}

Location Location::Current(const char* file_name, int line_number) {
  return Location(nullptr, file_name, line_number, __builtin_return_address(0));
}

Location Location::CreateForTesting(const char* function_name,
                                    const char* file_name, int line_number,
                                    const void* program_counter) {
  return Location(function_name, file_name, line_number, program_counter);
}

std::string Location::ToString() const {
  if (function_name_ != nullptr && file_name_ != nullptr) {
    return std::string(function_name_) + "@" + file_name_ + ":" +
           std::to_string(line_number_);
  }
  // Thirty-two bytes leave room for "pc:" and a pointer printed in hex.
  char text[32];
  std::snprintf(text, sizeof(text), "pc:%p", program_counter_);
  return text;
}

// This function is also never inlined, so the address it returns lies in its own caller.
const void* GetProgramCounter() { return __builtin_return_address(0); }

void Location::WriteIntoTrace(perfetto::TracedValue context) const {
  perfetto::TracedDictionary dictionary = std::move(context).WriteDictionary();
  dictionary.Add("function_name", function_name_);
  dictionary.Add("file_name", file_name_);
  dictionary.Add("line_number", line_number_);
}

}  // namespace base
