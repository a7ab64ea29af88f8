// Escaping of text for use in URLs.
#ifndef BASE_STRINGS_ESCAPE_H_
#define BASE_STRINGS_ESCAPE_H_

#include <string>
#include <string_view>

namespace base {

// Escapes |text| for use as the value of a URL query parameter: ASCII
// letters, digits and ! ' ( ) * - . _ ~ stay as they are; every other byte
// becomes "%XX" (upper-case hexadecimal), except that a space becomes "+"
// when |use_plus| is set.
std::string EscapeQueryParamValue(std::string_view text, bool use_plus);

}  // namespace base

#endif  // BASE_STRINGS_ESCAPE_H_
