// Reads JSON text into a Value tree. The grammar, its leniencies and the
// nesting bound come from the lenient decoder; this side builds the values
// and reports failures with a line and column.
#ifndef BASE_JSON_JSON_READER_H_
#define BASE_JSON_JSON_READER_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "base/values.h"

namespace base {

// Leniencies of the reader, one bit each. Other unescaped control characters
// inside strings are never accepted.
enum JsonParserOptions : uint32_t {
  kJsonParseRfc = 0,
  // A comma after the last element of a list or member of a dictionary.
  kJsonAllowTrailingCommas = 1 << 0,
  // Malformed UTF-8 in strings and unpaired surrogate escapes become U+FFFD.
  kJsonReplaceInvalidCharacters = 1 << 1,
  // "//" line comments and "/* */" block comments wherever space may stand.
  kJsonAllowComments = 1 << 2,
  // The \v escape.
  kJsonAllowVertTab = 1 << 3,
  // The \xHH escape (U+0000 to U+00FF).
  kJsonAllowXEscapes = 1 << 4,
  // Raw carriage returns and line feeds inside strings.
  kJsonAllowNewlinesInStrings = 1 << 5,
};

class JsonReader {
 public:
  // Nesting bound of ReadAndReturnValueWithError: 199 nested lists are
  // read, the 200th is refused.
  static constexpr size_t kStackMaxDepth = 200;

  struct Error {
    // The problem, then " at line L column C" when the position is known.
    std::string message;
    // From 1; 0 when unknown, -1 when too large to report.
    int line = 0;
    int column = 0;
  };

  // The value read, or why there is none.
  class Result {
   public:
    explicit Result(Value value) : data_(std::move(value)) {}
    explicit Result(Error error) : data_(std::move(error)) {}

    bool has_value() const { return data_.index() == 0; }
    explicit operator bool() const { return has_value(); }
    // Only when has_value().
    Value& value() { return std::get<Value>(data_); }
    const Value& value() const { return std::get<Value>(data_); }
    // Only when !has_value().
    const Error& error() const { return std::get<Error>(data_); }

   private:
    std::variant<Value, Error> data_;
  };

  JsonReader() = delete;

  // Reads |json| with the leniencies in |options| (JsonParserOptions bits)
  // and a nesting bound of kStackMaxDepth.
  static Result ReadAndReturnValueWithError(std::string_view json,
                                            uint32_t options);

  // The same with a chosen nesting bound: containers may nest
  // |max_depth| - 1 deep.
  static Result Decode(std::string_view json, uint32_t options,
                       size_t max_depth);
};

}  // namespace base

#endif  // BASE_JSON_JSON_READER_H_
