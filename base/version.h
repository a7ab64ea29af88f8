// A dotted numeric version such as 1.2.3.4, as the installer reads, compares
// and writes product versions. Missing trailing components count as zero.
#ifndef BASE_VERSION_H_
#define BASE_VERSION_H_

#include <cstdint>
#include <iosfwd>
#include <string>
#include <string_view>
#include <vector>

namespace base {

class Version {
 public:
  // An invalid version (no components).
  Version();
  // Parses |version_str|; the result is invalid unless the whole text is a
  // dotted list of unsigned 32-bit numbers, the first without leading zeros.
  explicit Version(std::string_view version_str);
  // A version with exactly these components; empty means invalid.
  explicit Version(std::vector<uint32_t> components);

  Version(const Version& other);
  Version& operator=(const Version& other);
  // Moving leaves |other| invalid.
  Version(Version&& other) noexcept;
  Version& operator=(Version&& other) noexcept;
  ~Version();

  // Whether the version has at least one component.
  bool IsValid() const { return !components_.empty(); }

  // -1, 0 or 1. Missing components count as 0, so an invalid version equals
  // any version whose components are all zero.
  int CompareTo(const Version& other) const;

  // The components joined by "."; "invalid" for an invalid version.
  std::string GetString() const;

  const std::vector<uint32_t>& components() const { return components_; }

  bool operator==(const Version& other) const { return CompareTo(other) == 0; }
  bool operator!=(const Version& other) const { return CompareTo(other) != 0; }
  bool operator<(const Version& other) const { return CompareTo(other) < 0; }
  bool operator<=(const Version& other) const { return CompareTo(other) <= 0; }
  bool operator>(const Version& other) const { return CompareTo(other) > 0; }
  bool operator>=(const Version& other) const { return CompareTo(other) >= 0; }

 private:
  std::vector<uint32_t> components_;
};

std::ostream& operator<<(std::ostream& stream, const Version& version);

}  // namespace base

#endif  // BASE_VERSION_H_
