/*
 * Decodes one JSON value by recursive descent over a byte view, handing each value to a Sink as
 * soon as it is complete and building no tree of its own. decode_json strips a byte-order mark and
 * runs a Decoder, whose Run parses the root into the caller's list. ParseValue dispatches on the
 * next byte to the dictionary, list, string, literal and number parsers; each advances the shared
 * cursor pos_ and reports its value through the Target it was given. Every failure goes through
 * Fail, which records only the first problem with its line and column, and each parser returns
 * false straight back up the stack. Options switch each leniency on separately, and a
 * remaining-depth count passed down each descent bounds recursion.
 */
#include "deps/json_decoder/json_decoder.h"

#include <charconv>
#include <limits>
#include <utility>

namespace json_decoder {

namespace {

// Both container parsers use this text, and the nesting tests expect error messages to start with
// it.
constexpr char kRecursionLimit[] = "recursion limit exceeded";

// Holds the cursor and the first error of one decoding; decode_json makes a fresh one per call,
// since neither is reset.
class Decoder {
 public:
  Decoder(std::string_view text, const DecodeOptions& options, Sink& sink)
      : text_(text), options_(options), sink_(sink) {}

  bool Run(void* root_list, DecodeError* error) {
    // max_depth counts the root level, so the root gets max_depth - 1 remaining descents, and 0
    // stays 0 instead of wrapping. Example: with 200 the outer list sees 199 and each nested list
    // one less, so the 200th nested list arrives with 0 and fails.
    const uint64_t depth = options_.max_depth ? options_.max_depth - 1 : 0;
    bool ok = SkipSpace() && ParseValue(Target{root_list, false, {}}, depth) &&
              SkipSpace();
    // Anything other than white space or allowed comments after the value is refused, e.g. "[1]
    // x".
    if (ok && pos_ < text_.size()) ok = Fail("trailing characters");
    if (!ok && error) {
      error->line = Clamp(error_line_);
      error->column = Clamp(error_column_);
      error->message = problem_;
      // The position suffix is added only once Fail has recorded a position, and Fail sets the
      // line to at least 1.
      if (error_line_ != 0) {
        error->message += " at line " + std::to_string(error_line_) +
                          " column " + std::to_string(error_column_);
      }
    }
    return ok;
  }

 private:
  // Where a value goes: appended to a list or set under a key.
  struct Target {
    // The sink's opaque container; is_dict selects the DictSet* or ListAppend* call, and key is
    // used only for dictionaries.
    void* container;
    bool is_dict;
    std::string key;
  };

  // Lines or columns above INT32_MAX are reported as -1.
  static int32_t Clamp(uint64_t value) {
    return value > static_cast<uint64_t>(std::numeric_limits<int32_t>::max())
               ? -1
               : static_cast<int32_t>(value);
  }

  bool Fail(const char* problem) {
    if (problem_.empty()) {
      problem_ = problem;
      // Line and column of the current position, both from 1.
      error_line_ = 1;
      error_column_ = 1;
      for (size_t i = 0; i < pos_ && i < text_.size(); ++i) {
        if (text_[i] == '\n') {
          ++error_line_;
          error_column_ = 1;
        } else {
          ++error_column_;
        }
      }
    }
    return false;
  }

  bool AtEnd() const { return pos_ >= text_.size(); }
  // Gives '\0' at the end, which no parser accepts as a value byte, so end of input falls into
  // their error branches.
  char Peek() const { return AtEnd() ? '\0' : text_[pos_]; }

  // Skips white space and, when allowed, comments.
  bool SkipSpace() {
    while (!AtEnd()) {
      char c = text_[pos_];
      if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
        ++pos_;
      } else if (c == '/' && options_.allow_comments) {
        if (pos_ + 1 < text_.size() && text_[pos_ + 1] == '/') {
          pos_ += 2;
          while (!AtEnd() && text_[pos_] != '\n') ++pos_;
        } else if (pos_ + 1 < text_.size() && text_[pos_ + 1] == '*') {
          const size_t start = pos_;
          size_t end = text_.find("*/", pos_ + 2);
          if (end == std::string_view::npos) {
            pos_ = start;
            return Fail("unterminated comment");
          }
          pos_ = end + 2;
        } else {
          return Fail("unexpected character");
        }
      } else {
        break;
      }
    }
    return true;
  }

  // The first byte is not consumed here; each parser starts with pos_ on it.
  bool ParseValue(Target target, uint64_t depth) {
    switch (Peek()) {
      case '{':
        return ParseDict(std::move(target), depth);
      case '[':
        return ParseList(std::move(target), depth);
      case '"': {
        std::string value;
        if (!ParseString(&value)) return false;
        if (target.is_dict) {
          sink_.DictSetString(target.container, std::move(target.key),
                              std::move(value));
        } else {
          sink_.ListAppendString(target.container, std::move(value));
        }
        return true;
      }
      case 't':
      case 'f':
      case 'n':
        return ParseLiteral(std::move(target));
      default:
        if (Peek() == '-' || (Peek() >= '0' && Peek() <= '9')) {
          return ParseNumber(std::move(target));
        }
        if (AtEnd()) return Fail("unexpected end of input");
        return Fail("expected value");
    }
  }

  // Compares each word with the text at pos_; on no match pos_ is unchanged, so "tru" is reported
  // at its first letter. Only the word is consumed, and whatever follows it is judged by the
  // caller.
  bool ParseLiteral(Target target) {
    static constexpr std::string_view kWords[] = {"true", "false", "null"};
    for (std::string_view word : kWords) {
      if (text_.substr(pos_, word.size()) == word) {
        pos_ += word.size();
        if (word == "null") {
          if (target.is_dict) {
            sink_.DictSetNone(target.container, std::move(target.key));
          } else {
            sink_.ListAppendNone(target.container);
          }
        } else {
          const bool value = word == "true";
          if (target.is_dict) {
            sink_.DictSetBool(target.container, std::move(target.key), value);
          } else {
            sink_.ListAppendBool(target.container, value);
          }
        }
        return true;
      }
    }
    return Fail("expected value");
  }

  // Scans the JSON number grammar, then converts the scanned span. A leading zero ends the integer
  // part, so "[01]" scans 0 and the list then refuses the '1'.
  bool ParseNumber(Target target) {
    const size_t start = pos_;
    bool integral = true;
    if (Peek() == '-') ++pos_;
    if (Peek() == '0') {
      ++pos_;
    } else if (Peek() >= '1' && Peek() <= '9') {
      while (Peek() >= '0' && Peek() <= '9') ++pos_;
    } else {
      return Fail("invalid number");
    }
    if (Peek() == '.') {
      integral = false;
      ++pos_;
      if (!(Peek() >= '0' && Peek() <= '9')) return Fail("invalid number");
      while (Peek() >= '0' && Peek() <= '9') ++pos_;
    }
    if (Peek() == 'e' || Peek() == 'E') {
      integral = false;
      ++pos_;
      if (Peek() == '+' || Peek() == '-') ++pos_;
      if (!(Peek() >= '0' && Peek() <= '9')) return Fail("invalid number");
      while (Peek() >= '0' && Peek() <= '9') ++pos_;
    }
    const char* first = text_.data() + start;
    const char* last = text_.data() + pos_;
    Number number{Number::kDouble, 0, 0, 0.0};
    // An integer with no fraction or exponent tries int64 when negative and uint64 otherwise. If
    // it does not fit, kind stays kDouble and the span is read again as a double:
    // 99999999999999999999 exceeds uint64 and becomes 1e20.
    if (integral) {
      if (*first == '-') {
        auto [end, ec] = std::from_chars(first, last, number.signed_value);
        if (ec == std::errc() && end == last) number.kind = Number::kSigned;
      } else {
        auto [end, ec] = std::from_chars(first, last, number.unsigned_value);
        if (ec == std::errc() && end == last) number.kind = Number::kUnsigned;
      }
    }
    if (number.kind == Number::kDouble) {
      auto [end, ec] = std::from_chars(first, last, number.double_value);
      // Only a double beyond range, such as 1e999, fails here, because integer overflow has
      // already fallen back to a double.
      if (ec == std::errc::result_out_of_range) {
        return Fail("number out of range");
      }
      if (ec != std::errc() || end != last) return Fail("invalid number");
    }
    if (target.is_dict) {
      sink_.DictSetNumber(target.container, std::move(target.key), number);
    } else {
      sink_.ListAppendNumber(target.container, number);
    }
    return true;
  }

  static int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }

  // Reads `digits` hex digits, most significant first, so "00e9" gives 0xE9. It fails at the first
  // non-hex byte, or at the end of input, with pos_ on that byte.
  bool ReadHex(int digits, uint32_t* value) {
    *value = 0;
    for (int i = 0; i < digits; ++i) {
      int digit = pos_ < text_.size() ? HexValue(text_[pos_]) : -1;
      if (digit < 0) return Fail("invalid escape");
      *value = (*value << 4) | static_cast<uint32_t>(digit);
      ++pos_;
    }
    return true;
  }

  // Encodes a code point in one to four bytes by range. \x escapes also go through here, so \xe9
  // becomes the two bytes C3 A9 and not one raw byte.
  static void AppendUtf8(uint32_t c, std::string* out) {
    if (c < 0x80) {
      out->push_back(static_cast<char>(c));
    } else if (c < 0x800) {
      out->push_back(static_cast<char>(0xC0 | (c >> 6)));
      out->push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
      out->push_back(static_cast<char>(0xE0 | (c >> 12)));
      out->push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
      out->push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
      out->push_back(static_cast<char>(0xF0 | (c >> 18)));
      out->push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
      out->push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
      out->push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
  }

  // Examines the UTF-8 sequence at |pos_|: returns its length when it is
  // well formed, else 0 with |*ill_formed| set to the length of its maximal
  // ill-formed subpart (at least 1).
  size_t Utf8SequenceLength(size_t* ill_formed) const {
    // Bytes past the end read as 0, which fails every continuation check, so a sequence cut off by
    // the end of the text is ill-formed at the length it reached.
    const auto byte = [&](size_t i) {
      return pos_ + i < text_.size() ? static_cast<uint8_t>(text_[pos_ + i])
                                     : 0;
    };
    const uint8_t b0 = byte(0);
    size_t length = 0;
    // lo and hi bound only the second byte. The leads E0, ED, F0 and F4 narrow that byte to
    // exclude overlong forms, UTF-16 surrogates and code points above U+10FFFF; leads 80 to C1 and
    // F5 to FF fail at once with a subpart of 1.
    uint8_t lo = 0x80, hi = 0xBF;
    if (b0 >= 0xC2 && b0 <= 0xDF) {
      length = 2;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
      length = 3;
      if (b0 == 0xE0) lo = 0xA0;
      if (b0 == 0xED) hi = 0x9F;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
      length = 4;
      if (b0 == 0xF0) lo = 0x90;
      if (b0 == 0xF4) hi = 0x8F;
    } else {
      *ill_formed = 1;
      return 0;
    }
    // Example: "\xe2\x80x" wants three bytes, 80 passes, 'x' fails at i 2, so ill_formed is 2;
    // "\xc3\"" fails at i 1.
    for (size_t i = 1; i < length; ++i) {
      const uint8_t b = byte(i);
      const bool ok = i == 1 ? (b >= lo && b <= hi) : (b >= 0x80 && b <= 0xBF);
      if (!ok) {
        *ill_formed = i;
        return 0;
      }
    }
    return length;
  }

  // Expects pos_ on the opening quote. Printable ASCII, valid multi-byte sequences and allowed raw
  // newlines stay in the current run and are appended in one call; only the closing quote, escapes
  // and replacements flush.
  bool ParseString(std::string* out) {
    ++pos_;  // the opening quotation mark
    // Text that stands for itself is copied in runs from |run_start|.
    const char* const data = text_.data();
    size_t run_start = pos_;
    const auto flush = [&] { out->append(data + run_start, pos_ - run_start); };
    while (true) {
      if (AtEnd()) return Fail("unterminated string");
      const uint8_t c = static_cast<uint8_t>(data[pos_]);
      if (c >= 0x20 && c < 0x80 && c != '"' && c != '\\') {
        ++pos_;
        continue;
      }
      if (c == '"') {
        flush();
        ++pos_;
        return true;
      }
      if (c >= 0x80) {
        size_t ill_formed = 0;
        if (size_t length = Utf8SequenceLength(&ill_formed)) {
          pos_ += length;
          continue;
        }
        if (!options_.replace_invalid_characters) {
          return Fail("invalid UTF-8 in string");
        }
        flush();
        // One U+FFFD replaces the whole ill-formed subpart, so "\xe2\x80x" yields a replacement
        // followed by x.
        AppendUtf8(0xFFFD, out);
        pos_ += ill_formed;
      } else if (c == '\\') {
        flush();
        if (!ParseEscape(out)) return false;
      } else if ((c == '\n' || c == '\r') && options_.allow_newlines) {
        ++pos_;
        continue;
      } else {
        // Bytes below 0x20 are refused here, and so are CR and LF when allow_newlines is off.
        return Fail("control character in string");
      }
      // After an escape or replacement the next run starts after what it consumed.
      run_start = pos_;
    }
  }

  // Entered with pos_ on the backslash; each case appends its character and leaves pos_ past the
  // escape.
  bool ParseEscape(std::string* out) {
    ++pos_;
    if (AtEnd()) return Fail("unterminated string");
    const char e = text_[pos_++];
    switch (e) {
      case '"': out->push_back('"'); return true;
      case '\\': out->push_back('\\'); return true;
      case '/': out->push_back('/'); return true;
      case 'b': out->push_back('\b'); return true;
      case 'f': out->push_back('\f'); return true;
      case 'n': out->push_back('\n'); return true;
      case 'r': out->push_back('\r'); return true;
      case 't': out->push_back('\t'); return true;
      case 'v':
        if (!options_.allow_vert_tab) break;
        out->push_back('\v');
        return true;
      case 'x': {
        if (!options_.allow_x_escapes) break;
        uint32_t value;
        if (!ReadHex(2, &value)) return false;
        AppendUtf8(value, out);
        return true;
      }
      case 'u': {
        uint32_t unit;
        if (!ReadHex(4, &unit)) return false;
        if (unit >= 0xD800 && unit <= 0xDBFF) {
          if (text_.substr(pos_, 2) == "\\u") {
            const size_t save = pos_;
            pos_ += 2;
            uint32_t low;
            if (!ReadHex(4, &low)) return false;
            if (low >= 0xDC00 && low <= 0xDFFF) {
              AppendUtf8(0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00),
                         out);
              return true;
            }
            // If the second escape is not a low surrogate, pos_ returns to its backslash so the
            // next pass decodes it alone, and the high one counts as unpaired; a malformed second
            // escape fails at once.
            pos_ = save;  // the second escape is read on its own
          }
          return UnpairedSurrogate(out);
        }
        if (unit >= 0xDC00 && unit <= 0xDFFF) return UnpairedSurrogate(out);
        AppendUtf8(unit, out);
        return true;
      }
      default:
        break;
    }
    // An unknown or disabled escape moves pos_ back onto the escape letter, so "\"\\q\"" reports
    // column 3.
    --pos_;
    return Fail("invalid escape");
  }

  bool UnpairedSurrogate(std::string* out) {
    if (!options_.replace_invalid_characters) {
      return Fail("unpaired surrogate escape");
    }
    AppendUtf8(0xFFFD, out);
    return true;
  }

  // Depth is checked before the sink creates the list, so a refused list leaves no container
  // behind. Each element gets one less.
  bool ParseList(Target target, uint64_t depth) {
    if (depth == 0) return Fail(kRecursionLimit);
    void* list = target.is_dict
                     ? sink_.DictSetList(target.container, std::move(target.key))
                     : sink_.ListAppendList(target.container);
    ++pos_;
    if (!SkipSpace()) return false;
    if (Peek() == ']') {
      ++pos_;
      return true;
    }
    while (true) {
      if (!ParseValue(Target{list, false, {}}, depth - 1) || !SkipSpace()) {
        return false;
      }
      if (Peek() == ']') {
        ++pos_;
        return true;
      }
      if (Peek() != ',') {
        return Fail(AtEnd() ? "unexpected end of input"
                            : "expected ',' or ']'");
      }
      ++pos_;
      if (!SkipSpace()) return false;
      // A ']' right after a comma is a trailing comma, accepted only with allow_trailing_commas.
      if (Peek() == ']') {
        if (!options_.allow_trailing_commas) return Fail("trailing comma");
        ++pos_;
        return true;
      }
    }
  }

  // The dictionary is created before any key is read, and depth is checked only after a key, so an
  // empty dictionary passes even with 0 remaining.
  bool ParseDict(Target target, uint64_t depth) {
    void* dict = target.is_dict
                     ? sink_.DictSetDict(target.container, std::move(target.key))
                     : sink_.ListAppendDict(target.container);
    ++pos_;
    if (!SkipSpace()) return false;
    if (Peek() == '}') {
      ++pos_;
      return true;
    }
    while (true) {
      // Keys must be strings, so "{1:2}" fails with "expected key".
      if (Peek() != '"') {
        return Fail(AtEnd() ? "unexpected end of input" : "expected key");
      }
      std::string key;
      if (!ParseString(&key)) return false;
      if (depth == 0) return Fail(kRecursionLimit);
      if (!SkipSpace()) return false;
      if (Peek() != ':') return Fail("expected ':'");
      ++pos_;
      // Duplicate keys are not detected: each pair goes to the sink in order, as "{\"k\": 1,
      // \"k\": 2}" shows.
      if (!SkipSpace() ||
          !ParseValue(Target{dict, true, std::move(key)}, depth - 1) ||
          !SkipSpace()) {
        return false;
      }
      if (Peek() == '}') {
        ++pos_;
        return true;
      }
      if (Peek() != ',') {
        return Fail(AtEnd() ? "unexpected end of input"
                            : "expected ',' or '}'");
      }
      ++pos_;
      if (!SkipSpace()) return false;
      if (Peek() == '}') {
        if (!options_.allow_trailing_commas) return Fail("trailing comma");
        ++pos_;
        return true;
      }
    }
  }

  // A view, so the caller's buffer must outlive the Decoder; options_ and sink_ are references
  // with the same need.
  std::string_view text_;
  const DecodeOptions& options_;
  Sink& sink_;
  size_t pos_ = 0;
  // Empty means nothing has failed yet; Fail sets it and the position once.
  std::string problem_;
  uint64_t error_line_ = 0;
  uint64_t error_column_ = 0;
};

}  // namespace

// Error lines and columns count from after a stripped byte-order mark.
bool decode_json(std::string_view json, const DecodeOptions& options,
                 Sink& sink, void* root_list, DecodeError* error) {
  if (json.substr(0, 3) == "\xEF\xBB\xBF") json.remove_prefix(3);
  Decoder decoder(json, options, sink);
  return decoder.Run(root_list, error);
}

}  // namespace json_decoder
