/*
 * Turns the operands of a failed comparison check into text and joins them with the check's
 * expression. Integers are formatted with snprintf, doubles with to_chars, and other types through
 * a stream printer the caller passes in. Every result is copied by CopyToHeap into a new[] array
 * that the caller releases with delete[]. CreateCheckOpLogMessageString takes ownership of both
 * operand strings, frees them, and returns a new heap string.
 */
#include "base/check_op.h"

#include <charconv>
#include <cstdio>
#include <cstring>
#include <sstream>
#include <string>

namespace logging {

namespace {

// The copy always ends in a terminator, so an empty view yields a one-byte "" string; the caller
// owns it and must free it with delete[].
char* CopyToHeap(std::string_view text) {
  char* copy = new char[text.size() + 1];
  // An empty view may have no characters behind it at all (null data).
  if (!text.empty()) std::memcpy(copy, text.data(), text.size());
  copy[text.size()] = '\0';
  return copy;
}

template <typename T>
char* Format(const char* format, T value) {
  // Fifty bytes fit the widest of the formats used here: up to twenty digits and a sign for a
  // 64-bit value, or a pointer.
  char buffer[50];
  std::snprintf(buffer, sizeof(buffer), format, value);
  return CopyToHeap(buffer);
}

}  // namespace

char* CheckOpValueStr(int value) { return Format("%d", value); }
char* CheckOpValueStr(unsigned value) { return Format("%u", value); }
char* CheckOpValueStr(long value) { return Format("%ld", value); }
char* CheckOpValueStr(unsigned long value) { return Format("%lu", value); }
char* CheckOpValueStr(long long value) { return Format("%lld", value); }
char* CheckOpValueStr(unsigned long long value) {
  return Format("%llu", value);
}
char* CheckOpValueStr(double value) {
  // The shortest text that reads back as the same value.
  char buffer[50];
  // to_chars writes no terminator, so the length comes from result.ptr; 0.1 gives "0.1", the
  // shortest text that reads back as the same value.
  const auto result = std::to_chars(buffer, buffer + sizeof(buffer), value);
  return CopyToHeap(std::string_view(buffer, result.ptr - buffer));
}
char* CheckOpValueStr(const void* value) { return Format("%p", value); }
// A literal nullptr gets its own overload, so it prints as the word rather than through %p.
char* CheckOpValueStr(std::nullptr_t) { return CopyToHeap("nullptr"); }
char* CheckOpValueStr(std::string_view value) { return CopyToHeap(value); }

char* CreateCheckOpLogMessageString(const char* expression, char* first,
                                    char* second) {
  if (expression == nullptr || first == nullptr || second == nullptr)
    base::ImmediateCrash();
  std::string text =
      std::string(expression) + " (" + first + " vs. " + second + ")";
  // Both operand texts have already been copied into |text|, so they can be freed before the
  // joined copy is made.
  delete[] first;
  delete[] second;
  return CopyToHeap(text);
}

namespace internal {

char* StreamedCheckOpValueStr(void (*print)(std::ostream&, const void*),
                              const void* value) {
  // The printer writes the value into the string stream, and the stream's text is then copied to
  // the heap.
  std::ostringstream out;
  print(out, value);
  return CopyToHeap(out.str());
}

}  // namespace internal

}  // namespace logging
