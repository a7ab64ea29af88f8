// Writes a Value tree as JSON text.
#ifndef BASE_JSON_JSON_WRITER_H_
#define BASE_JSON_JSON_WRITER_H_

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "base/values.h"

namespace base {

class JsonWriter {
 public:
  enum Options : uint32_t {
    // Binary values are left out. Without this option a binary value fails
    // the write.
    kOmitBinaryValues = 1 << 0,
    // Integral doubles are written without a fraction ("1" rather than
    // "1.0"), which loses the double type on reading back.
    kOmitDoubleTypePreservation = 1 << 1,
    // Dictionary members on lines of their own, indented by three spaces per
    // level, "\r\n" line ends; lists stay on one line.
    kPrettyPrint = 1 << 2,
  };

  // The deepest nesting that may be asked for.
  static constexpr size_t kMaxMaximumDepth = 200;

  JsonWriter() = delete;

  // Writes |value| to |json| (replacing its contents). Containers may nest
  // |max_depth| - 1 deep (|max_depth| is at most kMaxMaximumDepth). Returns
  // false when a container nests too deep or a binary value is met without
  // kOmitBinaryValues; |json| then holds partial text.
  static bool WriteWithOptions(ValueView value, uint32_t options,
                               std::string* json,
                               size_t max_depth = kMaxMaximumDepth);

  // The text, or an empty string when the write fails.
  static std::string WriteWithOptionsOrEmpty(
      ValueView value, uint32_t options, size_t max_depth = kMaxMaximumDepth);
};

// The text of |value| without options, or nothing when the write fails.
std::optional<std::string> WriteJson(
    ValueView value, size_t max_depth = JsonWriter::kMaxMaximumDepth);

}  // namespace base

#endif  // BASE_JSON_JSON_WRITER_H_
