/*
 * Formats an exception record with FixedText into a 512-byte object on the stack and writes it to
 * standard error with raw write calls before aborting, so nothing on the path allocates memory.
 */
#include "win32/kernel32/exceptions.h"

#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>

namespace win32 {

namespace {

// Appends with snprintf into a fixed buffer; never allocates.
class FixedText {
 public:
  // Checked as a printf format by the compiler at every call.
  [[gnu::format(printf, 2, 3)]] void Append(const char* format, ...) {
    // Once the buffer is full, further appends do nothing.
    if (length_ >= sizeof(text_)) return;
    va_list args;
    va_start(args, format);
    int written =
        std::vsnprintf(text_ + length_, sizeof(text_) - length_, format, args);
    va_end(args);
    if (written > 0) length_ += static_cast<size_t>(written);
    // vsnprintf returns the length it would have written, so the length is clamped to the buffer
    // minus its terminator when output is cut short.
    if (length_ > sizeof(text_) - 1) length_ = sizeof(text_) - 1;
  }
  void WriteToStandardError() const {
    size_t done = 0;
    while (done < length_) {
      ssize_t n = write(STDERR_FILENO, text_ + done, length_ - done);
      // Stops on an error or a zero-byte write; the abort follows with whatever was written.
      if (n <= 0) return;
      done += static_cast<size_t>(n);
    }
  }

 private:
  char text_[512];
  size_t length_ = 0;
};

}  // namespace

void RaiseException(DWORD code, DWORD flags, DWORD number_of_arguments,
                    const ULONG_PTR* arguments) {
  // Null arguments count as none, and counts above EXCEPTION_MAXIMUM_PARAMETERS are cut to 15.
  if (arguments == nullptr) number_of_arguments = 0;
  if (number_of_arguments > EXCEPTION_MAXIMUM_PARAMETERS)
    number_of_arguments = EXCEPTION_MAXIMUM_PARAMETERS;
  FixedText record;
  record.Append("Unhandled exception 0x%08X (flags 0x%X) with %u arguments:",
                static_cast<unsigned>(code), static_cast<unsigned>(flags),
                static_cast<unsigned>(number_of_arguments));
  for (DWORD i = 0; i < number_of_arguments; ++i) {
    record.Append(" 0x%llX", static_cast<unsigned long long>(arguments[i]));
  }
  record.Append("\n");
  record.WriteToStandardError();
  std::abort();
}

}  // namespace win32
