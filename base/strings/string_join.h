// Joining pieces of text with a separator between them.
#ifndef BASE_STRINGS_STRING_JOIN_H_
#define BASE_STRINGS_STRING_JOIN_H_

#include <initializer_list>
#include <span>
#include <string>
#include <string_view>

namespace base {

// The pieces with |separator| between each two; empty for no pieces.
std::string JoinString(std::span<const std::string> parts,
                       std::string_view separator);
std::string JoinString(std::span<const std::string_view> parts,
                       std::string_view separator);
std::string JoinString(std::initializer_list<std::string_view> parts,
                       std::string_view separator);
std::u16string JoinString(std::span<const std::u16string> parts,
                          std::u16string_view separator);
std::u16string JoinString(std::span<const std::u16string_view> parts,
                          std::u16string_view separator);
std::u16string JoinString(std::initializer_list<std::u16string_view> parts,
                          std::u16string_view separator);

}  // namespace base

#endif  // BASE_STRINGS_STRING_JOIN_H_
