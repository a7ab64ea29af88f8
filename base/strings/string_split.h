// Splitting text into pieces at separators, and into key/value pairs.
#ifndef BASE_STRINGS_STRING_SPLIT_H_
#define BASE_STRINGS_STRING_SPLIT_H_

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace base {

enum class WhitespaceHandling {
  kKeepWhitespace = 0,
  // Trim each piece at both ends: ASCII whitespace for 8-bit text, Unicode
  // whitespace for wide text.
  kTrimWhitespace = 1,
};

enum class SplitResult {
  kSplitWantAll = 0,
  // Drop pieces that are empty (after trimming, when trimming).
  kSplitWantNonEmpty = 1,
};

// Splits at every unit that belongs to |separators|. An empty input gives no
// pieces; 'a,' split at ',' gives 'a' and ''. The views point into |input|.
std::vector<std::string_view> SplitStringPiece(std::string_view input,
                                               std::string_view separators,
                                               WhitespaceHandling whitespace,
                                               SplitResult result_type);
std::vector<std::u16string_view> SplitStringPiece(
    std::u16string_view input, std::u16string_view separators,
    WhitespaceHandling whitespace, SplitResult result_type);

// As SplitStringPiece, with owned pieces.
std::vector<std::string> SplitString(std::string_view input,
                                     std::string_view separators,
                                     WhitespaceHandling whitespace,
                                     SplitResult result_type);
std::vector<std::u16string> SplitString(std::u16string_view input,
                                        std::u16string_view separators,
                                        WhitespaceHandling whitespace,
                                        SplitResult result_type);

// Splits at each occurrence of the whole string |delimiter|. An empty
// delimiter gives exactly one piece, the untrimmed input; an empty input with
// a non-empty delimiter gives one empty piece.
std::vector<std::string_view> SplitStringPieceUsingSubstr(
    std::string_view input, std::string_view delimiter,
    WhitespaceHandling whitespace, SplitResult result_type);

using StringPairs = std::vector<std::pair<std::string, std::string>>;
using StringViewPairs =
    std::vector<std::pair<std::string_view, std::string_view>>;

// Splits |input| into pairs at |key_value_pair_delimiter| (pieces trimmed of
// ASCII whitespace, empty ones dropped), then each piece into the key before
// the first |key_value_delimiter| and the value after the run of delimiters
// that follows. A piece without a key/value delimiter or without a value
// still adds a pair (empty, or with an empty value) and makes the result
// false; every piece is processed either way.
bool SplitStringIntoKeyValuePairs(std::string_view input,
                                  char key_value_delimiter,
                                  char key_value_pair_delimiter,
                                  StringPairs* key_value_pairs);
bool SplitStringIntoKeyValuePairs(std::string_view input,
                                  char key_value_delimiter,
                                  char key_value_pair_delimiter,
                                  StringViewPairs* key_value_pairs);

}  // namespace base

#endif  // BASE_STRINGS_STRING_SPLIT_H_
