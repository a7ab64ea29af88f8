// 128-bit UUIDs in their 36-character lower-case text form.
#ifndef BASE_UUID_H_
#define BASE_UUID_H_

#include <string>
#include <string_view>

namespace base {

class Uuid {
 public:
  // A random version-4 UUID.
  static Uuid GenerateRandomV4();

  // The UUID of 8-4-4-4-12 hexadecimal digits in either case, or the invalid
  // UUID when the text has any other form.
  static Uuid ParseCaseInsensitive(std::string_view text);

  // The invalid UUID.
  Uuid() = default;

  bool is_valid() const { return !lowercase_.empty(); }

  // The lower-case text; empty for the invalid UUID.
  const std::string& AsLowercaseString() const { return lowercase_; }

  friend bool operator==(const Uuid&, const Uuid&) = default;
  friend auto operator<=>(const Uuid&, const Uuid&) = default;

 private:
  explicit Uuid(std::string lowercase) : lowercase_(std::move(lowercase)) {}

  std::string lowercase_;
};

}  // namespace base

#endif  // BASE_UUID_H_
