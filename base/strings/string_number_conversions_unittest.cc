/*
 * Tests the integer formatters at zero and at the type limits, NumberToString across plain,
 * exponent and non-finite values, and HexEncode. Each parser runs against a table of inputs with
 * the expected stored value and result, through ExpectParses and a lambda wrapping that parser.
 */
#include "base/strings/string_number_conversions.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>

namespace base {
namespace {

TEST(NumberFormattingTest, Decimal) {
  EXPECT_EQ(IntToString(0), "0");
  EXPECT_EQ(IntToString(-7), "-7");
  EXPECT_EQ(IntToString(std::numeric_limits<int>::min()), "-2147483648");
  EXPECT_EQ(IntToString(std::numeric_limits<int>::max()), "2147483647");
  EXPECT_EQ(UintToString(4294967295u), "4294967295");
  EXPECT_EQ(Int64ToString(std::numeric_limits<int64_t>::min()),
            "-9223372036854775808");
  EXPECT_EQ(Uint64ToString(std::numeric_limits<uint64_t>::max()),
            "18446744073709551615");
  EXPECT_EQ(Uint64ToString(100), "100");
  // The minimum is written as -2147483647 - 1 because the literal 2147483648 does not fit in int.
  EXPECT_EQ(IntToWString(-2147483647 - 1), u"-2147483648");
  EXPECT_EQ(UintToWString(0), u"0");
  EXPECT_EQ(Uint64ToWString(18446744073709551615ull), u"18446744073709551615");
}

TEST(NumberFormattingTest, NumberToStringShortest) {
  const struct {
    double value;
    const char* text;
  } kCases[] = {
      {0.5, "0.5"},
      {100, "100"},
      {0, "0"},
      {-0.0, "-0"},
      {-1.25, "-1.25"},
      {0.1, "0.1"},
      {1.0 / 3, "0.3333333333333333"},
      {0.000001, "0.000001"},
      {1e-7, "1e-7"},
      {999999999999, "999999999999"},
      {1e12, "1e+12"},
      {1e21, "1e+21"},
      {1.5e300, "1.5e+300"},
      {std::numeric_limits<double>::infinity(), ""},
      {-std::numeric_limits<double>::infinity(), ""},
      {std::nan(""), ""},
  };
  // 999999999999 and 1e12 sit on either side of the switch to exponent form. The empty texts for
  // infinities and NaN come from NumberToString's failure path.
  for (const auto& c : kCases) {
    EXPECT_EQ(NumberToString(c.value), c.text) << c.text;
  }
}

// One parser input, with the value expected in the out-parameter and the expected return value.
template <typename T>
struct ParseCase {
  std::string input;
  T value;
  bool ok;
};

// Runs |parse| on each case, checking the result and the stored value (the
// out-parameter starts at 42 so that a missing store shows).
template <typename T, size_t N, typename Parse>
void ExpectParses(const ParseCase<T> (&cases)[N], Parse parse) {
  for (const auto& c : cases) {
    T value = 42;
    EXPECT_EQ(parse(c.input, &value), c.ok) << "'" << c.input << "'";
    EXPECT_EQ(value, c.value) << "'" << c.input << "'";
  }
}

TEST(NumberParsingTest, StringToInt) {
  // Whitespace cases fail but keep their digits, and a second sign or a lone sign stores 0.
  // "2147483648" saturates to the maximum and "-2147483649" to the minimum, while "0x10" stops at
  // 'x' after reading 0.
  const ParseCase<int> kCases[] = {
      {"123", 123, true},
      {"0", 0, true},
      {"-0", 0, true},
      {"007", 7, true},
      {" 123", 123, false},
      {"\t\v\f\n\r-5", -5, false},
      {"123 ", 123, false},
      {"12a", 12, false},
      {"+5", 5, true},
      {"+-5", 0, false},
      {"-+5", 0, false},
      {"++5", 0, false},
      {"-", 0, false},
      {"+", 0, false},
      {"", 0, false},
      {"   ", 0, false},
      {"a1", 0, false},
      {"2147483647", 2147483647, true},
      {"2147483648", 2147483647, false},
      {"99999999999999999999", 2147483647, false},
      {"-2147483648", -2147483647 - 1, true},
      {"-2147483649", -2147483647 - 1, false},
      {"1.5", 1, false},
      {"0x10", 0, false},
  };
  ExpectParses(kCases, [](std::string_view text, int* value) {
    return StringToInt(text, value);
  });
}

TEST(NumberParsingTest, StringToUint) {
  // Any '-' stores 0, even in "-0" or after whitespace, and the value saturates at 4294967295.
  const ParseCase<unsigned> kCases[] = {
      {"4294967295", 4294967295u, true},
      {"4294967296", 4294967295u, false},
      {"-0", 0, false},
      {"-1", 0, false},
      {" -1", 0, false},
      {"+1", 1, true},
      {"12 ", 12, false},
      {" 12", 12, false},
      {"", 0, false},
  };
  ExpectParses(kCases, [](std::string_view text, unsigned* value) {
    return StringToUint(text, value);
  });
  // The same table runs through the UTF-16 overload, with each input char widened to one unit.
  ExpectParses(kCases, [](std::string_view text, unsigned* value) {
    return StringToUint(std::u16string(text.begin(), text.end()), value);
  });
  // Units whose low byte is a digit are not digits.
  unsigned value = 42;
  // The unit U+0132 has low byte 0x32, the code of '2', so parsing must stop after the 1.
  EXPECT_FALSE(StringToUint(u"1\u0132", &value));
  EXPECT_EQ(value, 1u);
}

TEST(NumberParsingTest, StringToUint64) {
  // Any number of leading zeros is accepted, and both one past the maximum and a longer digit
  // string saturate.
  const ParseCase<uint64_t> kCases[] = {
      {"18446744073709551615", 18446744073709551615ull, true},
      {"18446744073709551616", 18446744073709551615ull, false},
      {"184467440737095516150", 18446744073709551615ull, false},
      {"00000000000000000000000001", 1, true},
      {"-", 0, false},
      {"-1", 0, false},
      {"12k", 12, false},
      {"\n7", 7, false},
  };
  ExpectParses(kCases, [](std::string_view text, uint64_t* value) {
    return StringToUint64(text, value);
  });
}

TEST(NumberParsingTest, HexStringToUint64) {
  // "0x" and "+0x" stop at 'x' storing 0, and "0x0x1" stops at its second 'x'. "+0xff" shows that
  // a sign may precede the prefix, and "7fffffffffffffff0" overflows on its last digit.
  const ParseCase<uint64_t> kCases[] = {
      {"0x1F", 31, true},
      {"0X1f", 31, true},
      {"1f", 31, true},
      {"+0xff", 255, true},
      {"0x", 0, false},
      {"+0x", 0, false},
      {"x1", 0, false},
      {"0x0x1", 0, false},
      {"-1", 0, false},
      {"", 0, false},
      {" 0x10", 16, false},
      {"10 ", 16, false},
      {"abcg", 0xABC, false},
      {"ffffffffffffffff", 0xFFFFFFFFFFFFFFFFull, true},
      {"11111111111111111", 0xFFFFFFFFFFFFFFFFull, false},
      {"0000000000000000000000ff", 255, true},
      {"0x00000000000000000000001", 1, true},
      {"7fffffffffffffff0", 0xFFFFFFFFFFFFFFFFull, false},
  };
  ExpectParses(kCases, [](std::string_view text, uint64_t* value) {
    return HexStringToUint64(text, value);
  });
}

TEST(NumberFormattingTest, HexEncode) {
  const uint8_t bytes[] = {0x01, 0xAB, 0x00, 0xFF};
  // The span covers only the first two bytes, while the pointer overload encodes all four, zero
  // byte included.
  EXPECT_EQ(HexEncode(std::span<const uint8_t>(bytes, 2)), "01AB");
  EXPECT_EQ(HexEncode(bytes, sizeof(bytes)), "01AB00FF");
  EXPECT_EQ(HexEncode(nullptr, 0), "");
}

}  // namespace
}  // namespace base
