// JSON string escaping. Besides what JSON requires, '<', U+2028 and U+2029
// are escaped so that the text can sit inside HTML or script safely.
#ifndef BASE_JSON_STRING_ESCAPE_H_
#define BASE_JSON_STRING_ESCAPE_H_

#include <string>
#include <string_view>

namespace base {

// Appends |str| (UTF-8) to |dest| as JSON string content, in quotation marks
// when |put_in_quotes|. Malformed UTF-8 is written as U+FFFD; returns false
// when that happened.
bool EscapeJSONString(std::string_view str, bool put_in_quotes,
                      std::string* dest);

}  // namespace base

#endif  // BASE_JSON_STRING_ESCAPE_H_
