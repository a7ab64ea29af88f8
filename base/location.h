// A place in the source (function, file, line, program counter), attached to
// posted tasks, blocking scopes, checks and dumps.
#ifndef BASE_LOCATION_H_
#define BASE_LOCATION_H_

#include <string>

namespace perfetto {
class TracedValue;
}  // namespace perfetto

namespace base {

class Location {
 public:
  // The empty location: no function, file or program counter, line -1.
  Location() = default;
  Location(const Location& other) = default;
  // Moving keeps the names and line but clears the source's program counter.
  // Inline: every queued task moves its location several times.
  Location(Location&& other) noexcept
      : function_name_(other.function_name_), file_name_(other.file_name_),
        line_number_(other.line_number_),
        program_counter_(other.program_counter_) {
    other.program_counter_ = nullptr;
  }
  Location& operator=(const Location& other) = default;
  Location& operator=(Location&& other) noexcept {
    function_name_ = other.function_name_;
    file_name_ = other.file_name_;
    line_number_ = other.line_number_;
    const void* program_counter = other.program_counter_;
    other.program_counter_ = nullptr;
    program_counter_ = program_counter;
    return *this;
  }

  // The caller's location; the program counter is the caller's return
  // address. The build maps the source root to "../../", which the file name
  // drops.
  [[gnu::noinline]] static Location
  Current(const char* function_name = __builtin_FUNCTION(),
          const char* file_name = __builtin_FILE(),
          int line_number = __builtin_LINE());
  // A location without a function name.
  [[gnu::noinline]] static Location Current(const char* file_name,
                                            int line_number);

  // For locations made up at run time (tests, tables); no program counter.
  static Location CreateForTesting(const char* function_name,
                                   const char* file_name, int line_number,
                                   const void* program_counter);

  const char* function_name() const { return function_name_; }
  const char* file_name() const { return file_name_; }
  int line_number() const { return line_number_; }
  const void* program_counter() const { return program_counter_; }

  // "function@file:line" when both names are known, else "pc:<address>".
  std::string ToString() const;

  // Writes {"function_name", "file_name", "line_number"} as a dictionary;
  // a missing name is written as empty text.
  void WriteIntoTrace(perfetto::TracedValue context) const;

 private:
  Location(const char* function_name, const char* file_name, int line_number,
           const void* program_counter);

  const char* function_name_ = nullptr;
  const char* file_name_ = nullptr;
  int line_number_ = -1;
  const void* program_counter_ = nullptr;
};

// The return address of the function that calls it.
[[gnu::noinline]] const void* GetProgramCounter();

}  // namespace base

#define FROM_HERE ::base::Location::Current()

#endif  // BASE_LOCATION_H_
