/*
 * Concatenates spans of narrow or UTF-16 views into a new string or onto an existing one, all
 * through AppendPieces, which sums the piece lengths before copying anything.
 */
#include "base/strings/strcat.h"

#include <algorithm>
#include <functional>

namespace base {

namespace {

template <typename String, typename View>
void AppendPieces(String* dest, std::span<const View> pieces) {
  size_t total = dest->size();
  bool views_dest = false;
  const auto* const begin = dest->data();
  const auto* const end = begin + dest->size();
  for (const View& piece : pieces) {
    total += piece.size();
    // Growing |*dest| in place could move the text such a piece views.
    if (!piece.empty() && !std::less<>()(piece.data(), begin) &&
        std::less<>()(piece.data(), end)) {
      views_dest = true;
    }
  }
  // The pieces are read into a fresh string reserved to |total|, which is then swapped in, because
  // resizing |*dest| could reallocate and leave a piece viewing it dangling.
  if (views_dest) {
    String joined;
    joined.reserve(total);
    joined.append(*dest);
    for (const View& piece : pieces) joined.append(piece);
    dest->swap(joined);
    return;
  }
  size_t position = dest->size();
  // Otherwise one resize reaches the final length, and each piece overwrites the new tail at the
  // running |position|.
  dest->resize(total);
  for (const View& piece : pieces) {
    std::copy(piece.begin(), piece.end(), dest->begin() + position);
    position += piece.size();
  }
}

}  // namespace

std::string StrCat(std::span<const std::string_view> pieces) {
  std::string result;
  AppendPieces(&result, pieces);
  return result;
}

std::u16string StrCat(std::span<const std::u16string_view> pieces) {
  std::u16string result;
  AppendPieces(&result, pieces);
  return result;
}

void StrAppend(std::string* dest, std::span<const std::string_view> pieces) {
  AppendPieces(dest, pieces);
}

void StrAppend(std::u16string* dest,
               std::span<const std::u16string_view> pieces) {
  AppendPieces(dest, pieces);
}

}  // namespace base
