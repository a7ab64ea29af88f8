/*
 * Implements the string_util.h helpers with templates shared by the 8-bit and wide overloads.
 * Prefix and suffix tests check the length first and then compare through AffixMatches, which
 * folds with EqualsFoldingASCII. TrimRange computes the range to keep once; TrimView returns it as
 * a view, and TrimString copies it and reports which ends moved. CollapseWhitespace and the wide
 * trims recognise whitespace through kWhitespaceUTF16. The copy helpers CHECK their arguments
 * before writing anything.
 */
#include "base/strings/string_util.h"

#include <cstdint>
#include <cstring>

#include "base/check.h"
#include "corvane/slot_ref_count.h"

namespace base {

namespace {

// Tests whole machine words: single units up to the first 8-byte boundary,
// then blocks of sixteen words (128 bytes) until a block shows a high bit,
// then single words and the remaining units.
template <typename Unit>
bool DoIsStringASCII(const Unit* p, size_t length) {
  // For bytes the mask holds bit 7 of each byte. For 16-bit units it holds every bit above 0x7F in
  // each of the four units. A nonzero AND therefore means some unit is 0x80 or more.
  constexpr uint64_t kWordMask = sizeof(Unit) == 1 ? 0x8080808080808080ull
                                                   : 0xFF80FF80FF80FF80ull;
  constexpr uint32_t kUnitMask = sizeof(Unit) == 1 ? 0x80 : 0xFF80;
  // A word holds 8 byte units or 4 char16_t units, so a block is 128 or 64 units, which is 128
  // bytes either way.
  constexpr size_t kUnitsPerWord = sizeof(uint64_t) / sizeof(Unit);
  constexpr size_t kUnitsPerBlock = 16 * kUnitsPerWord;

  const Unit* const end = p + length;
  // Units are ORed together and the result is tested only at checkpoints, so a high bit anywhere
  // is kept until the next test.
  uint32_t unit_bits = 0;
  // Leading units are read one at a time until p sits on an 8-byte boundary, so every word read
  // below starts aligned.
  while (p != end && (reinterpret_cast<uintptr_t>(p) & 7) != 0)
    unit_bits |= *p++;
  if (unit_bits & kUnitMask) return false;

  uint64_t word_bits = 0;
  // A block is tested once after all sixteen of its words. Long non-ASCII text thus returns false
  // early without a test per word.
  while (static_cast<size_t>(end - p) >= kUnitsPerBlock) {
    for (size_t i = 0; i < 16; ++i) {
      uint64_t word;
      // memcpy loads the word without reading the Unit data through a uint64_t pointer.
      std::memcpy(&word, p + i * kUnitsPerWord, sizeof(word));
      word_bits |= word;
    }
    if (word_bits & kWordMask) return false;
    p += kUnitsPerBlock;
  }
  // Words left after the last full block. For example, 300 aligned bytes leave 44 after two
  // blocks: five words, then four single units.
  while (static_cast<size_t>(end - p) >= kUnitsPerWord) {
    uint64_t word;
    std::memcpy(&word, p, sizeof(word));
    word_bits |= word;
    p += kUnitsPerWord;
  }
  while (p != end) unit_bits |= *p++;
  // Words and units read after the last checkpoint are tested only here, so both accumulators must
  // be checked.
  return !(word_bits & kWordMask) && !(unit_bits & kUnitMask);
}

template <typename String, typename View, typename Map>
String MapEachUnit(View str, Map map) {
  // The result is allocated at the input's length. Each unit maps to exactly one unit, so the
  // length never changes.
  String result(str.size(), 0);
  for (size_t i = 0; i < str.size(); ++i) result[i] = map(str[i]);
  return result;
}

// Compares equal-length ranges, folding only ASCII letters. A fold by the
// low byte of a wide unit would let unrelated characters match letters
// (U+0141 would equal 'A'), so wide units fold only when they are ASCII.
template <typename Unit>
bool EqualsFoldingASCII(const Unit* a, const Unit* b, size_t length) {
  // Callers guarantee that both ranges hold |length| units.
  for (size_t i = 0; i < length; ++i) {
    if (ToLowerASCII(a[i]) != ToLowerASCII(b[i])) return false;
  }
  return true;
}

template <typename View>
bool AffixMatches(View str, View affix, size_t start,
                  CompareCase compare_case) {
  // The callers' size checks already guarantee that the affix fits from |start|, so the substr is
  // never clipped.
  if (compare_case == CompareCase::kSensitive)
    return str.substr(start, affix.size()) == affix;
  // The folding path reads str.data() + start directly and relies on DoStartsWith and DoEndsWith
  // having checked the lengths.
  return EqualsFoldingASCII(str.data() + start, affix.data(), affix.size());
}

template <typename View>
bool DoStartsWith(View str, View prefix, CompareCase compare_case) {
  // An empty prefix compares zero units and therefore always matches.
  if (prefix.size() > str.size()) return false;
  return AffixMatches(str, prefix, 0, compare_case);
}

template <typename View>
bool DoEndsWith(View str, View suffix, CompareCase compare_case) {
  if (suffix.size() > str.size()) return false;
  // The suffix is compared from size - suffix.size(). For "x.LNK" and ".lnk" that is index 1.
  return AffixMatches(str, suffix, str.size() - suffix.size(), compare_case);
}

// The range of |input| left after trimming |trim_chars| at |positions|, or
// npos as |*begin| when every unit is trimmed from a requested side.
template <typename View>
void TrimRange(View input, View trim_chars, TrimPositions positions,
               size_t* begin, size_t* end) {
  *begin = 0;
  *end = input.size();
  // find_first_not_of on empty input also returns npos, so empty input reports npos whenever a
  // side is trimmed.
  if (positions & kTrimLeading) {
    *begin = input.find_first_not_of(trim_chars);
    // Nothing survives, so the trailing search is skipped. *end keeps input.size(), but callers
    // test *begin first.
    if (*begin == View::npos) return;
  }
  if (positions & kTrimTrailing) {
    const size_t last = input.find_last_not_of(trim_chars);
    // When only the trailing end is trimmed, an input that is all trimmed is reported the same
    // way, so callers need to check only *begin.
    if (last == View::npos) {
      *begin = View::npos;
      return;
    }
    *end = last + 1;
  }
}

template <typename View>
View TrimView(View input, View trim_chars, TrimPositions positions) {
  size_t begin, end;
  TrimRange(input, trim_chars, positions, &begin, &end);
  // An npos begin returns an empty default view; substr at npos would throw std::out_of_range.
  if (begin == View::npos) return View();
  return input.substr(begin, end - begin);
}

template <typename Unit>
size_t DoCopyTruncated(Unit* dest, const Unit* src, size_t dest_size) {
  // Both CHECKs run before any unit is read or written.
  CHECK(src != nullptr);
  // A heap block known to be smaller than the claimed size would be
  // overrun.
  CHECK(!corvane::IsRangeOutsideSlot(dest, dest_size * sizeof(Unit)));
  // The whole source is measured, even past dest_size, so the return value tells the caller
  // whether the copy was cut.
  size_t length = 0;
  while (src[length] != 0) ++length;
  // With dest_size 0 nothing is written; dest_size - 1 would wrap around.
  if (dest_size != 0) {
    // copied is min(length, dest_size - 1). "0123456789" into size 4 copies 3 units and puts the
    // terminator at index 3, leaving dest[4] untouched.
    const size_t copied = length < dest_size - 1 ? length : dest_size - 1;
    std::memcpy(dest, src, copied * sizeof(Unit));
    dest[copied] = 0;
  }
  return length;
}

}  // namespace

bool IsUnicodeWhitespace(char16_t c) {
  // Linear scan of the zero-terminated table. The terminator ends the loop, so U+0000 is never
  // whitespace.
  for (const char16_t* w = kWhitespaceUTF16; *w != 0; ++w) {
    if (*w == c) return true;
  }
  return false;
}

bool IsStringASCII(std::string_view str) {
  // Bytes are read as uint8_t, so each OR adds only that byte's eight bits.
  return DoIsStringASCII(reinterpret_cast<const uint8_t*>(str.data()),
                         str.size());
}

bool IsStringASCII(std::u16string_view str) {
  return DoIsStringASCII(str.data(), str.size());
}

std::string ToLowerASCII(std::string_view str) {
  return MapEachUnit<std::string>(str, [](char c) { return ToLowerASCII(c); });
}

std::u16string ToLowerASCII(std::u16string_view str) {
  return MapEachUnit<std::u16string>(
      str, [](char16_t c) { return ToLowerASCII(c); });
}

std::string ToUpperASCII(std::string_view str) {
  return MapEachUnit<std::string>(str, [](char c) { return ToUpperASCII(c); });
}

std::u16string ToUpperASCII(std::u16string_view str) {
  return MapEachUnit<std::u16string>(
      str, [](char16_t c) { return ToUpperASCII(c); });
}

bool EqualsCaseInsensitiveASCII(std::string_view a, std::string_view b) {
  // Sizes are compared first, so the fold never reads past the shorter view.
  return a.size() == b.size() && EqualsFoldingASCII(a.data(), b.data(), a.size());
}

bool EqualsCaseInsensitiveASCII(std::u16string_view a, std::u16string_view b) {
  return a.size() == b.size() && EqualsFoldingASCII(a.data(), b.data(), a.size());
}

bool StartsWith(std::string_view str, std::string_view prefix,
                CompareCase compare_case) {
  return DoStartsWith(str, prefix, compare_case);
}

bool StartsWith(std::u16string_view str, std::u16string_view prefix,
                CompareCase compare_case) {
  return DoStartsWith(str, prefix, compare_case);
}

bool EndsWith(std::string_view str, std::string_view suffix,
              CompareCase compare_case) {
  return DoEndsWith(str, suffix, compare_case);
}

bool EndsWith(std::u16string_view str, std::u16string_view suffix,
              CompareCase compare_case) {
  return DoEndsWith(str, suffix, compare_case);
}

std::string_view TrimWhitespaceASCII(std::string_view input,
                                     TrimPositions positions) {
  // The array converts to a view that ends at its terminating NUL, so NUL is not in the trim set.
  return TrimView(input, std::string_view(kWhitespaceASCII), positions);
}

std::u16string_view TrimWhitespace(std::u16string_view input,
                                   TrimPositions positions) {
  return TrimView(input, std::u16string_view(kWhitespaceUTF16), positions);
}

TrimPositions TrimString(std::u16string_view input,
                         std::u16string_view trim_chars,
                         TrimPositions positions, std::u16string* output) {
  // Empty input returns kTrimNone at once. Otherwise TrimRange would report npos and the requested
  // positions would be returned.
  if (input.empty()) {
    output->clear();
    return kTrimNone;
  }
  size_t begin, end;
  TrimRange(input, trim_chars, positions, &begin, &end);
  if (begin == std::u16string_view::npos) {
    output->clear();
    // Everything was trimmed, so the requested positions come back. "  " with kTrimLeading returns
    // kTrimLeading.
    return positions;
  }
  output->assign(input.substr(begin, end - begin));
  // An end is reported only if it moved. " a" with kTrimAll gives begin 1 and end 2 == size, so
  // only kTrimLeading.
  return static_cast<TrimPositions>((begin != 0 ? kTrimLeading : 0) |
                                    (end != input.size() ? kTrimTrailing : 0));
}

TrimPositions TrimWhitespace(std::u16string_view input,
                             TrimPositions positions, std::u16string* output) {
  return TrimString(input, kWhitespaceUTF16, positions, output);
}

std::u16string CollapseWhitespace(std::u16string_view text,
                                  bool trim_sequences_with_line_breaks) {
  // Each whitespace run writes at most one space, so the output never exceeds the input. The
  // buffer is filled in place and shrunk at the end.
  std::u16string result(text.size(), u'\0');
  size_t written = 0;
  // Both start set so that leading whitespace vanishes.
  bool in_whitespace = true;
  // True when the current run has no pending space: either none was written (leading whitespace)
  // or a line break already removed it.
  bool already_trimmed = true;
  for (const char16_t c : text) {
    if (!IsUnicodeWhitespace(c)) {
      in_whitespace = false;
      already_trimmed = false;
      result[written++] = c;
      continue;
    }
    // Only the first unit of a run writes the space.
    if (!in_whitespace) {
      in_whitespace = true;
      result[written++] = u' ';
    }
    // A line break removes the run's single space, and already_trimmed stops later breaks from
    // removing more. "a \r\n b" writes 'a' and ' '; '\r' removes the space; '\n' and ' ' add
    // nothing; the result is "ab".
    if (trim_sequences_with_line_breaks && !already_trimmed &&
        (c == u'\n' || c == u'\r')) {
      already_trimmed = true;
      --written;
    }
  }
  // A trailing run that still holds its space has it cut here. A run whose space a line break
  // already removed is left alone.
  if (in_whitespace && !already_trimmed) --written;
  result.resize(written);
  return result;
}

size_t CopyTruncated(char* dest, const char* src, size_t dest_size) {
  return DoCopyTruncated(dest, src, dest_size);
}

size_t WideCopyTruncated(char16_t* dest, const char16_t* src,
                         size_t dest_size) {
  return DoCopyTruncated(dest, src, dest_size);
}

char16_t* WriteInto(std::u16string* str, size_t length_with_null) {
  // A length_with_null of 0 would make length_with_null - 1 wrap around.
  CHECK(length_with_null >= 1);
  // The buffer is first reserved at the full length. The resize then makes the size one less, with
  // new units zeroed, so the string's terminator slot supplies the last unit.
  str->reserve(length_with_null);
  str->resize(length_with_null - 1);
  return str->data();
}

}  // namespace base
