/*
 * Checks EscapeQueryParamValue on fixed inputs, including the space-to-plus switch, a high byte,
 * empty text and an embedded NUL, which needs the explicit length 2. It then sweeps every single
 * byte against the set that passes through.
 */
#include "base/strings/escape.h"

#include <gtest/gtest.h>

#include <string>

namespace base {
namespace {

TEST(EscapeTest, EscapeQueryParamValue) {
  EXPECT_EQ(EscapeQueryParamValue("a b&c", false), "a%20b%26c");
  EXPECT_EQ(EscapeQueryParamValue("a b&c", true), "a+b%26c");
  EXPECT_EQ(EscapeQueryParamValue("\xE9", false), "%E9");
  EXPECT_EQ(EscapeQueryParamValue("", true), "");
  EXPECT_EQ(EscapeQueryParamValue(std::string("\0\x7F", 2), false), "%00%7F");

  // Exactly letters, digits and ! ' ( ) * - . _ ~ pass through.
  const std::string kept =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789!'()*-._~";
  // Each of the 256 bytes is escaped alone, and "%%%02X" builds its expected form, so byte 32
  // expects "%20".
  for (int byte = 0; byte < 256; ++byte) {
    const std::string in(1, static_cast<char>(byte));
    const std::string out = EscapeQueryParamValue(in, false);
    if (kept.find(static_cast<char>(byte)) != std::string::npos) {
      EXPECT_EQ(out, in) << byte;
    } else {
      char expected[4];
      snprintf(expected, sizeof(expected), "%%%02X", byte);
      EXPECT_EQ(out, expected) << byte;
    }
  }
}

}  // namespace
}  // namespace base
