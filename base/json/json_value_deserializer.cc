/*
 * Adapts JsonReader's result-object interface to an older pointer-out style. Deserialize parses
 * the viewed text with the stored options and returns the value on the heap, or fills whichever
 * error outputs are given and returns null.
 */
#include "base/json/json_value_deserializer.h"

#include <utility>

#include "base/json/json_reader.h"
#include "base/values.h"

namespace base {

JsonValueDeserializer::JsonValueDeserializer(std::string_view json,
                                             uint32_t options)
    : json_(json), options_(options) {}

JsonValueDeserializer::~JsonValueDeserializer() = default;

std::unique_ptr<Value> JsonValueDeserializer::Deserialize(
    int* error_code, std::string* error_message) {
  JsonReader::Result result =
      JsonReader::ReadAndReturnValueWithError(json_, options_);
  if (result.has_value()) {
    return Value::ToUniquePtrValue(std::move(result.value()));
  }
  // Every failure reports the same code, 1, so only the message tells one failure from another.
  if (error_code) *error_code = 1;
  if (error_message) *error_message = result.error().message;
  return nullptr;
}

}  // namespace base
