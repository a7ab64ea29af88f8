// Turns JSON text into a heap Value for callers that want an error code and
// message rather than a result object.
#ifndef BASE_JSON_JSON_VALUE_DESERIALIZER_H_
#define BASE_JSON_JSON_VALUE_DESERIALIZER_H_

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace base {

class Value;

class JsonValueDeserializer {
 public:
  // |json| is not copied and must outlive the deserializer. |options| are
  // JsonParserOptions bits.
  JsonValueDeserializer(std::string_view json, uint32_t options);
  JsonValueDeserializer(const JsonValueDeserializer&) = delete;
  JsonValueDeserializer& operator=(const JsonValueDeserializer&) = delete;
  virtual ~JsonValueDeserializer();

  // The value read, or null; on failure |error_code| (when given) becomes 1
  // and |error_message| (when given) the reader's message.
  virtual std::unique_ptr<Value> Deserialize(int* error_code,
                                             std::string* error_message);

 private:
  std::string_view json_;
  uint32_t options_;
};

}  // namespace base

#endif  // BASE_JSON_JSON_VALUE_DESERIALIZER_H_
