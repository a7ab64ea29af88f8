// Concatenation of string pieces with a single allocation for the result.
#ifndef BASE_STRINGS_STRCAT_H_
#define BASE_STRINGS_STRCAT_H_

#include <initializer_list>
#include <span>
#include <string>
#include <string_view>

namespace base {

std::string StrCat(std::span<const std::string_view> pieces);
std::u16string StrCat(std::span<const std::u16string_view> pieces);
inline std::string StrCat(std::initializer_list<std::string_view> pieces) {
  return StrCat(std::span<const std::string_view>(pieces.begin(), pieces.size()));
}
inline std::u16string StrCat(
    std::initializer_list<std::u16string_view> pieces) {
  return StrCat(
      std::span<const std::u16string_view>(pieces.begin(), pieces.size()));
}

// Appends the pieces to |*dest| in order. A piece may view |*dest| itself.
void StrAppend(std::string* dest, std::span<const std::string_view> pieces);
void StrAppend(std::u16string* dest,
               std::span<const std::u16string_view> pieces);
inline void StrAppend(std::string* dest,
                      std::initializer_list<std::string_view> pieces) {
  StrAppend(dest,
            std::span<const std::string_view>(pieces.begin(), pieces.size()));
}
inline void StrAppend(std::u16string* dest,
                      std::initializer_list<std::u16string_view> pieces) {
  StrAppend(dest, std::span<const std::u16string_view>(pieces.begin(),
                                                       pieces.size()));
}

}  // namespace base

#endif  // BASE_STRINGS_STRCAT_H_
