// Decimal and hexadecimal text for integers and doubles. The parsers are
// strict: they return true only for a complete, in-range number without
// leading whitespace, yet always store a value (the partial value, the
// saturated value on overflow, or 0) for callers that ignore the result.
#ifndef BASE_STRINGS_STRING_NUMBER_CONVERSIONS_H_
#define BASE_STRINGS_STRING_NUMBER_CONVERSIONS_H_

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace base {

std::string IntToString(int value);
std::string UintToString(unsigned value);
std::string Int64ToString(int64_t value);
std::string Uint64ToString(uint64_t value);
std::u16string IntToWString(int value);
std::u16string UintToWString(unsigned value);
std::u16string Uint64ToWString(uint64_t value);

// The shortest text that reads back as |value|: plain decimal notation for
// decimal exponents from -6 to 11, otherwise "1e+12" / "1e-7" forms. Negative
// zero is "-0"; infinities and NaN give an empty string.
std::string NumberToString(double value);

// Decimal parsers. One leading '+' is accepted (and '-' for StringToInt);
// leading whitespace is skipped but fails the parse; parsing stops at the
// first non-digit, storing the value so far; overflow stores the saturated
// value; a '-' for the unsigned parsers, or no digits, stores 0.
bool StringToInt(std::string_view input, int* output);
bool StringToUint(std::string_view input, unsigned* output);
bool StringToUint(std::u16string_view input, unsigned* output);
bool StringToUint64(std::string_view input, uint64_t* output);

// Hexadecimal parser with the same rules, plus an optional "0x" or "0X"
// before the digits (only when a digit follows it).
bool HexStringToUint64(std::string_view input, uint64_t* output);

// Two upper-case hexadecimal digits per byte, high nibble first.
std::string HexEncode(std::span<const uint8_t> bytes);
std::string HexEncode(const void* bytes, size_t size);

}  // namespace base

#endif  // BASE_STRINGS_STRING_NUMBER_CONVERSIONS_H_
