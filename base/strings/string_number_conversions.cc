/*
 * Converts integers to decimal text and back, hexadecimal text to 64-bit unsigned values, doubles
 * to their shortest round-trip text, and bytes to hexadecimal. Every integer formatter goes
 * through FormatDecimal, and every parser goes through ParseInteger, which classifies units with
 * IsParseWhitespace and DigitValue. NumberToString shares one converter, built on first use.
 */
#include "base/strings/string_number_conversions.h"

#include <double-conversion/double-to-string.h>

#include <limits>
#include <type_traits>

namespace base {

namespace {

// Writes digits least significant first from the end of a fixed buffer and returns the filled
// tail. Its 24 units hold the 20 digits of the largest 64-bit value plus a sign.
template <typename String, typename T>
String FormatDecimal(T value) {
  using Unsigned = std::make_unsigned_t<T>;
  // Work on the magnitude in the unsigned type so that the most negative
  // value is exact.
  Unsigned magnitude = static_cast<Unsigned>(value);
  bool negative = false;
  if constexpr (std::is_signed_v<T>) {
    negative = value < 0;
    // For -7 the cast gives 4294967289, and 0 minus that, modulo 2^32, is 7. For int's minimum
    // both values are 2147483648.
    if (negative) magnitude = Unsigned{0} - magnitude;
  }
  typename String::value_type buffer[24];
  size_t start = sizeof(buffer) / sizeof(buffer[0]);
  // A do-while, so that zero still yields the digit "0".
  do {
    buffer[--start] = static_cast<typename String::value_type>(
        '0' + static_cast<int>(magnitude % 10));
    magnitude /= 10;
  } while (magnitude != 0);
  if (negative) buffer[--start] = '-';
  return String(buffer + start, sizeof(buffer) / sizeof(buffer[0]) - start);
}

template <typename Char>
constexpr bool IsParseWhitespace(Char c) {
  return c == ' ' || (c >= '\t' && c <= '\r');
}

// Compares whole code units, so a UTF-16 unit whose low byte matches a digit gives -1. Letters
// count only in base 16.
template <typename Char>
constexpr int DigitValue(Char c, int base) {
  if (c >= '0' && c <= '9') return static_cast<int>(c - '0');
  if (base == 16) {
    if (c >= 'a' && c <= 'f') return static_cast<int>(c - 'a') + 10;
    if (c >= 'A' && c <= 'F') return static_cast<int>(c - 'A') + 10;
  }
  return -1;
}

// The one parser behind every String*To*: see the header for the rules.
template <typename T, typename Char>
bool ParseInteger(std::basic_string_view<Char> input, int base, T* output) {
  constexpr T kMax = std::numeric_limits<T>::max();
  constexpr T kMin = std::numeric_limits<T>::min();
  const T radix = static_cast<T>(base);

  size_t i = 0;
  bool valid = true;
  while (i < input.size() && IsParseWhitespace(input[i])) {
    // Whitespace is skipped but fails the parse, so " 12" stores 12 and returns false.
    valid = false;
    ++i;
  }
  if (i == input.size()) {
    *output = 0;
    return false;
  }

  bool negative = false;
  if (input[i] == '-') {
    // Unsigned types refuse any minus sign, even "-0", and store 0.
    if constexpr (!std::is_signed_v<T>) {
      *output = 0;
      return false;
    }
    negative = true;
    ++i;
  } else if (input[i] == '+') {
    ++i;
  }
  if (i == input.size()) {
    *output = 0;
    return false;
  }

  // The prefix is skipped only when a unit follows it, so "0x" reads the digit 0, stops at 'x',
  // stores 0 and fails.
  if (base == 16 && input.size() - i >= 3 && input[i] == '0' &&
      (input[i + 1] == 'x' || input[i + 1] == 'X')) {
    i += 2;
  }

  T value = 0;
  for (; i < input.size(); ++i) {
    const int digit_value = DigitValue(input[i], base);
    if (digit_value < 0) {
      *output = value;
      return false;
    }
    const T digit = static_cast<T>(digit_value);
    if (!negative) {
      // Tests value * radix + digit <= kMax without overflowing. For int, value 214748364 with
      // digit 8 meets (2147483647 - 8) / 10 = 214748363, so "2147483648" saturates to kMax.
      if (value > (kMax - digit) / radix) {
        *output = kMax;
        return false;
      }
      value = value * radix + digit;
    } else {
      // Accumulating downwards lets the most negative value parse. Division
      // truncates towards zero, which rounds this bound up as needed.
      if (value < (kMin + digit) / radix) {
        *output = kMin;
        return false;
      }
      // For "-2147483648" the last step has value -214748364 and digit 8. The bound (kMin + 8) /
      // 10 is -214748364, which value is not below, so value reaches -2147483648.
      value = value * radix - digit;
    }
  }
  *output = value;
  // A complete number fails here only because leading whitespace was skipped.
  return valid;
}

// The null infinity and NaN symbols make ToShortest fail for those values, which NumberToString
// turns into an empty string. Positive exponents are written with '+'.
const double_conversion::DoubleToStringConverter& DoubleConverter() {
  // Built once, on first use, and only read afterwards.
  static const double_conversion::DoubleToStringConverter converter(
      double_conversion::DoubleToStringConverter::EMIT_POSITIVE_EXPONENT_SIGN,
      /*infinity_symbol=*/nullptr, /*nan_symbol=*/nullptr,
      /*exponent_character=*/'e', /*decimal_in_shortest_low=*/-6,
      /*decimal_in_shortest_high=*/12,
      /*max_leading_padding_zeroes_in_precision_mode=*/0,
      /*max_trailing_padding_zeroes_in_precision_mode=*/0,
      /*min_exponent_width=*/0);
  return converter;
}

}  // namespace

std::string IntToString(int value) {
  return FormatDecimal<std::string>(value);
}

std::string UintToString(unsigned value) {
  return FormatDecimal<std::string>(value);
}

std::string Int64ToString(int64_t value) {
  return FormatDecimal<std::string>(value);
}

std::string Uint64ToString(uint64_t value) {
  return FormatDecimal<std::string>(value);
}

std::u16string IntToWString(int value) {
  return FormatDecimal<std::u16string>(value);
}

std::u16string UintToWString(unsigned value) {
  return FormatDecimal<std::u16string>(value);
}

std::u16string Uint64ToWString(uint64_t value) {
  return FormatDecimal<std::u16string>(value);
}

std::string NumberToString(double value) {
  char buffer[32];
  double_conversion::StringBuilder builder(buffer, sizeof(buffer));
  if (!DoubleConverter().ToShortest(value, &builder)) return std::string();
  // The position is read before Finalize, which closes the builder and null-terminates the buffer.
  const int length = builder.position();
  builder.Finalize();
  return std::string(buffer, static_cast<size_t>(length));
}

bool StringToInt(std::string_view input, int* output) {
  return ParseInteger(input, 10, output);
}

bool StringToUint(std::string_view input, unsigned* output) {
  return ParseInteger(input, 10, output);
}

bool StringToUint(std::u16string_view input, unsigned* output) {
  return ParseInteger(input, 10, output);
}

bool StringToUint64(std::string_view input, uint64_t* output) {
  return ParseInteger(input, 10, output);
}

bool HexStringToUint64(std::string_view input, uint64_t* output) {
  return ParseInteger(input, 16, output);
}

std::string HexEncode(std::span<const uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string result;
  result.reserve(bytes.size() * 2);
  for (const uint8_t byte : bytes) {
    // The high nibble goes first, so 0xAB gives 'A' then 'B'.
    result.push_back(kDigits[byte >> 4]);
    result.push_back(kDigits[byte & 0x0F]);
  }
  return result;
}

std::string HexEncode(const void* bytes, size_t size) {
  // With size 0 the span is empty and no byte is read, so a null pointer gives "".
  return HexEncode(std::span<const uint8_t>(static_cast<const uint8_t*>(bytes),
                                            size));
}

}  // namespace base
