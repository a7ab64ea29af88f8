/*
 * Splits text at any unit of a separator set or at a whole delimiter string, and splits text into
 * key/value pairs. Each splitting loop finds the next separator and passes the piece to AddPiece,
 * which optionally trims whitespace and drops empty pieces. A collector then stores either views
 * into |input|, valid only while it lives, or copies.
 */
#include "base/strings/string_split.h"

#include "base/strings/string_util.h"

namespace base {

namespace {

// The overloads let AddPiece pick the trimming function by the view type.
std::string_view TrimPiece(std::string_view piece) {
  return TrimWhitespaceASCII(piece, kTrimAll);
}

std::u16string_view TrimPiece(std::u16string_view piece) {
  return TrimWhitespace(piece, kTrimAll);
}

// Trims and filters one piece, then hands it to |add|.
template <typename View, typename Add>
void AddPiece(View piece, WhitespaceHandling whitespace,
              SplitResult result_type, Add& add) {
  if (whitespace == WhitespaceHandling::kTrimWhitespace)
    piece = TrimPiece(piece);
  // Empty pieces, including pieces that trimming empties, are kept only for kSplitWantAll.
  if (result_type == SplitResult::kSplitWantAll || !piece.empty()) add(piece);
}

template <typename View, typename Add>
void SplitAtUnits(View input, View separators, WhitespaceHandling whitespace,
                  SplitResult result_type, Add add) {
  // Empty input gives no pieces even for kSplitWantAll, while "," gives two empty ones.
  if (input.empty()) return;
  size_t start = 0;
  while (true) {
    const size_t end = input.find_first_of(separators, start);
    if (end == View::npos) {
      AddPiece(input.substr(start), whitespace, result_type, add);
      return;
    }
    AddPiece(input.substr(start, end - start), whitespace, result_type, add);
    // A separator is one unit, so the next piece starts right after it, and a trailing separator
    // leaves a final empty piece.
    start = end + 1;
  }
}

template <typename Pairs>
bool DoSplitIntoKeyValuePairs(std::string_view input, char key_value_delimiter,
                              char key_value_pair_delimiter, Pairs* pairs) {
  pairs->clear();
  // Pieces are trimmed and empty ones dropped, so with ',' as the pair delimiter, "a=1,,b=2" gives
  // two pieces.
  const std::vector<std::string_view> pieces = SplitStringPieceUsingSubstr(
      input, std::string_view(&key_value_pair_delimiter, 1),
      WhitespaceHandling::kTrimWhitespace, SplitResult::kSplitWantNonEmpty);
  pairs->reserve(pieces.size());

  bool success = true;
  for (const std::string_view piece : pieces) {
    // The pair is added before the piece is checked, so a failing piece still leaves a pair. Both
    // parts are empty without a key delimiter, and the value is empty when nothing follows the
    // delimiters.
    auto& pair = pairs->emplace_back();
    const size_t end_of_key = piece.find(key_value_delimiter);
    if (end_of_key == std::string_view::npos) {
      success = false;
      continue;
    }
    pair.first = piece.substr(0, end_of_key);
    // A run of delimiters counts as one: "b==2" is the pair (b, 2).
    const size_t begin_of_value =
        piece.find_first_not_of(key_value_delimiter, end_of_key);
    // For "b=" nothing follows the delimiter, so the call will return false, yet later pieces are
    // still split.
    if (begin_of_value == std::string_view::npos) {
      success = false;
      continue;
    }
    pair.second = piece.substr(begin_of_value);
  }
  // Any failed piece gives false. Input with no pieces gives true and no pairs.
  return success;
}

}  // namespace

std::vector<std::string_view> SplitStringPiece(std::string_view input,
                                               std::string_view separators,
                                               WhitespaceHandling whitespace,
                                               SplitResult result_type) {
  std::vector<std::string_view> result;
  SplitAtUnits(input, separators, whitespace, result_type,
               [&](std::string_view piece) { result.push_back(piece); });
  return result;
}

std::vector<std::u16string_view> SplitStringPiece(
    std::u16string_view input, std::u16string_view separators,
    WhitespaceHandling whitespace, SplitResult result_type) {
  std::vector<std::u16string_view> result;
  SplitAtUnits(input, separators, whitespace, result_type,
               [&](std::u16string_view piece) { result.push_back(piece); });
  return result;
}

std::vector<std::string> SplitString(std::string_view input,
                                     std::string_view separators,
                                     WhitespaceHandling whitespace,
                                     SplitResult result_type) {
  std::vector<std::string> result;
  // Splits as SplitStringPiece does, but copies each piece, so the result does not depend on
  // |input| staying alive.
  SplitAtUnits(input, separators, whitespace, result_type,
               [&](std::string_view piece) { result.emplace_back(piece); });
  return result;
}

std::vector<std::u16string> SplitString(std::u16string_view input,
                                        std::u16string_view separators,
                                        WhitespaceHandling whitespace,
                                        SplitResult result_type) {
  std::vector<std::u16string> result;
  SplitAtUnits(input, separators, whitespace, result_type,
               [&](std::u16string_view piece) { result.emplace_back(piece); });
  return result;
}

std::vector<std::string_view> SplitStringPieceUsingSubstr(
    std::string_view input, std::string_view delimiter,
    WhitespaceHandling whitespace, SplitResult result_type) {
  std::vector<std::string_view> result;
  // An empty delimiter yields the whole input as one piece, untrimmed and even when empty,
  // whatever the options.
  if (delimiter.empty()) {
    result.push_back(input);
    return result;
  }
  auto add = [&](std::string_view piece) { result.push_back(piece); };
  size_t start = 0;
  while (true) {
    const size_t end = input.find(delimiter, start);
    if (end == std::string_view::npos) {
      AddPiece(input.substr(start), whitespace, result_type, add);
      return result;
    }
    AddPiece(input.substr(start, end - start), whitespace, result_type, add);
    // Skips the whole delimiter, so matches never overlap: with kSplitWantAll, "aaa" split at "aa"
    // gives "" and "a".
    start = end + delimiter.size();
  }
}

bool SplitStringIntoKeyValuePairs(std::string_view input,
                                  char key_value_delimiter,
                                  char key_value_pair_delimiter,
                                  StringPairs* key_value_pairs) {
  return DoSplitIntoKeyValuePairs(input, key_value_delimiter,
                                  key_value_pair_delimiter, key_value_pairs);
}

bool SplitStringIntoKeyValuePairs(std::string_view input,
                                  char key_value_delimiter,
                                  char key_value_pair_delimiter,
                                  StringViewPairs* key_value_pairs) {
  return DoSplitIntoKeyValuePairs(input, key_value_delimiter,
                                  key_value_pair_delimiter, key_value_pairs);
}

}  // namespace base
