/*
 * Joins spans or initializer lists of narrow or UTF-16 strings or views with a separator. Every
 * overload forwards to DoJoin, which computes the exact length and then appends parts and
 * separators alternately.
 */
#include "base/strings/string_join.h"

namespace base {

namespace {

template <typename String, typename Part, typename View>
String DoJoin(std::span<const Part> parts, View separator) {
  String result;
  // Returning here also keeps |parts.size() - 1| below from wrapping around when there are no
  // parts.
  if (parts.empty()) return result;
  // Reserve the exact total so that the result is allocated once.
  size_t total = separator.size() * (parts.size() - 1);
  for (const Part& part : parts) total += part.size();
  // For {"a", "", "b"} with ", " the total is 2 * 2 + 1 + 0 + 1 = 6, the length of "a, , b".
  result.reserve(total);
  // The first part goes in without a separator, so separators fall only between parts.
  result.append(parts[0]);
  for (size_t i = 1; i < parts.size(); ++i) {
    result.append(separator);
    result.append(parts[i]);
  }
  return result;
}

}  // namespace

std::string JoinString(std::span<const std::string> parts,
                       std::string_view separator) {
  return DoJoin<std::string>(parts, separator);
}

std::string JoinString(std::span<const std::string_view> parts,
                       std::string_view separator) {
  return DoJoin<std::string>(parts, separator);
}

std::string JoinString(std::initializer_list<std::string_view> parts,
                       std::string_view separator) {
  return DoJoin<std::string>(
      std::span<const std::string_view>(parts.begin(), parts.size()),
      separator);
}

std::u16string JoinString(std::span<const std::u16string> parts,
                          std::u16string_view separator) {
  return DoJoin<std::u16string>(parts, separator);
}

std::u16string JoinString(std::span<const std::u16string_view> parts,
                          std::u16string_view separator) {
  return DoJoin<std::u16string>(parts, separator);
}

std::u16string JoinString(std::initializer_list<std::u16string_view> parts,
                          std::u16string_view separator) {
  return DoJoin<std::u16string>(
      std::span<const std::u16string_view>(parts.begin(), parts.size()),
      separator);
}

}  // namespace base
