// Text rewriting that builds a new string: numbered placeholders filled from
// a list, and removal of a set of characters.
#ifndef BASE_STRINGS_STRING_REPLACE_H_
#define BASE_STRINGS_STRING_REPLACE_H_

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace base {

// Replaces "$1" to "$9" in |format_string| with |subst|[0] to |subst|[8]; a
// placeholder without a substitution becomes nothing. A run of n >= 2 '$'
// gives n - 1 '$' (so "$$1" gives "$1"); a '$' before any other unit is
// dropped with that unit, and a final lone '$' is dropped.
// When |offsets| is given, the output position of every placeholder, the
// ones without a substitution included, is appended to it (without clearing
// it), ordered by placeholder number and then by position; callers also use
// the count of entries to learn how many placeholders the format held.
std::u16string ReplaceStringPlaceholders(
    std::u16string_view format_string, const std::vector<std::u16string>& subst,
    std::vector<size_t>* offsets);

// Sets |*output| to |input| without any of the units in |remove_chars|;
// returns whether any unit was removed. |input| may view |*output|.
bool RemoveChars(std::u16string_view input, std::u16string_view remove_chars,
                 std::u16string* output);

}  // namespace base

#endif  // BASE_STRINGS_STRING_REPLACE_H_
