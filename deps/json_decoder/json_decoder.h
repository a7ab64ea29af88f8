// A lenient JSON decoder that reports what it reads as events to a sink, in
// document order. Leniencies are switched on one by one; the nesting depth is
// bounded before each descent, so deep input fails cleanly instead of
// exhausting the stack.
#ifndef DEPS_JSON_DECODER_JSON_DECODER_H_
#define DEPS_JSON_DECODER_JSON_DECODER_H_

#include <cstdint>
#include <string>
#include <string_view>

namespace json_decoder {

struct DecodeOptions {
  uint8_t allow_trailing_commas = 0;
  uint8_t replace_invalid_characters = 0;
  uint8_t allow_comments = 0;
  uint8_t allow_newlines = 0;   // raw CR and LF inside strings
  uint8_t allow_vert_tab = 0;   // the \v escape
  uint8_t allow_x_escapes = 0;  // \xHH
  // Nesting allowed: |max_depth| - 1 levels of lists below the root (a
  // dictionary nested one level deeper is allowed while it is empty).
  uint64_t max_depth = 0;
};

struct DecodeError {
  int32_t line = 0;
  int32_t column = 0;
  // The problem, followed by " at line L column C" when the position is
  // known.
  std::string message;
};

// A number as written: a non-negative integer, a negative integer, or a
// value with a fraction or exponent (or an integer too large for 64 bits).
struct Number {
  enum Kind { kUnsigned, kSigned, kDouble } kind;
  uint64_t unsigned_value;
  int64_t signed_value;
  double double_value;
};

// Receives the decoded values. Containers are opaque pointers owned by the
// sink: appending or setting a list or dictionary returns the new container,
// which later events fill.
class Sink {
 public:
  virtual ~Sink() = default;
  virtual void ListAppendNone(void* list) = 0;
  virtual void ListAppendBool(void* list, bool value) = 0;
  virtual void ListAppendNumber(void* list, const Number& value) = 0;
  virtual void ListAppendString(void* list, std::string&& value) = 0;
  virtual void* ListAppendList(void* list) = 0;
  virtual void* ListAppendDict(void* list) = 0;
  virtual void DictSetNone(void* dict, std::string&& key) = 0;
  virtual void DictSetBool(void* dict, std::string&& key, bool value) = 0;
  virtual void DictSetNumber(void* dict, std::string&& key,
                             const Number& value) = 0;
  virtual void DictSetString(void* dict, std::string&& key,
                             std::string&& value) = 0;
  virtual void* DictSetList(void* dict, std::string&& key) = 0;
  virtual void* DictSetDict(void* dict, std::string&& key) = 0;
};

// Decodes one value from |json| (after an optional UTF-8 byte-order mark)
// into |root_list| through |sink|; only white space (and comments, when
// allowed) may follow it.
// On failure fills |error| and returns false; what the sink built so far is
// the caller's to discard.
bool decode_json(std::string_view json, const DecodeOptions& options,
                 Sink& sink, void* root_list, DecodeError* error);

}  // namespace json_decoder

#endif  // DEPS_JSON_DECODER_JSON_DECODER_H_
