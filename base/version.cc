/*
 * Parses dotted decimal text into a vector of 32-bit components, and compares and prints those
 * vectors. ParseVersionNumbers fills a scratch vector, and the constructor swaps it in only on
 * success, so a failed parse leaves the version empty, which IsValid reads as invalid. CompareTo
 * walks the shared prefix first and then checks the longer side's tail for a nonzero component,
 * which is what makes missing components count as zero.
 */
#include "base/version.h"

#include <algorithm>
#include <limits>
#include <ostream>
#include <utility>

#include "base/strings/string_number_conversions.h"

namespace base {
namespace {

// Decimal digits only, no sign or whitespace, at most UINT32_MAX.
bool ParseUint32(std::string_view text, uint32_t* value) {
  // Refusing any non-digit here makes "+1", "-1" and " 1" fail whatever StringToUint would accept;
  // an empty piece, as in "1..2" or "1.", fails too.
  if (text.empty() || text.find_first_not_of("0123456789") != text.npos) {
    return false;
  }
  unsigned number = 0;
  // Digit strings past UINT32_MAX, such as "4294967296", are refused here.
  if (!StringToUint(text, &number)) return false;
  *value = number;
  return true;
}

// Splits at '.', keeping empty pieces and whitespace, and parses each piece.
bool ParseVersionNumbers(std::string_view text,
                         std::vector<uint32_t>* components) {
  components->clear();
  if (text.empty()) return false;
  size_t begin = 0;
  while (true) {
    const size_t dot = text.find('.', begin);
    const std::string_view piece =
        text.substr(begin, dot == std::string_view::npos ? dot : dot - begin);
    uint32_t number = 0;
    if (!ParseUint32(piece, &number)) {
      components->clear();
      return false;
    }
    // Only the first component must be written in its canonical form, so
    // "01.2" is refused while "1.02" reads as 1.2.
    if (components->empty() && UintToString(number) != piece) return false;
    components->push_back(number);
    if (dot == std::string_view::npos) return true;
    begin = dot + 1;
  }
}

}  // namespace

Version::Version() = default;

Version::Version(std::string_view version_str) {
  std::vector<uint32_t> parsed;
  // Swapping only on success keeps components_ empty for any malformed text, never a partial
  // prefix.
  if (ParseVersionNumbers(version_str, &parsed)) components_.swap(parsed);
}

Version::Version(std::vector<uint32_t> components)
    : components_(std::move(components)) {}

Version::Version(const Version& other) = default;
Version& Version::operator=(const Version& other) = default;

// std::exchange leaves other holding an empty vector, so a moved-from version is reliably invalid.
Version::Version(Version&& other) noexcept
    : components_(std::exchange(other.components_, {})) {}

Version& Version::operator=(Version&& other) noexcept {
  // The self-move check stops the object from emptying itself.
  if (this != &other) components_ = std::exchange(other.components_, {});
  return *this;
}

Version::~Version() = default;

int Version::CompareTo(const Version& other) const {
  const std::vector<uint32_t>& a = components_;
  const std::vector<uint32_t>& b = other.components_;
  const size_t shared = std::min(a.size(), b.size());
  for (size_t i = 0; i < shared; ++i) {
    if (a[i] != b[i]) return a[i] > b[i] ? 1 : -1;
  }
  for (size_t i = shared; i < a.size(); ++i) {
    if (a[i] != 0) return 1;
  }
  for (size_t i = shared; i < b.size(); ++i) {
    if (b[i] != 0) return -1;
  }
  return 0;
}

std::string Version::GetString() const {
  if (!IsValid()) return "invalid";
  std::string text;
  for (size_t i = 0; i < components_.size(); ++i) {
    if (i) text.push_back('.');
    text += UintToString(components_[i]);
  }
  return text;
}

std::ostream& operator<<(std::ostream& stream, const Version& version) {
  return stream << version.GetString();
}

}  // namespace base
