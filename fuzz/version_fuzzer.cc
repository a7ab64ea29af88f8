// Version text from outside (the registry, a file's version block, a
// preference): parsing must not fail; a valid version writes back as text
// that parses to the same components, and comparisons are consistent.
//
// Input: two version texts separated by the first NUL (the second may be
// missing).
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/version.h"
#include "fuzz/fuzz_check.h"

namespace {

// The comparison by components, missing ones counting as zero.
int Compare(const std::vector<uint32_t>& a, const std::vector<uint32_t>& b) {
  const size_t count = std::max(a.size(), b.size());
  for (size_t i = 0; i < count; ++i) {
    const uint32_t x = i < a.size() ? a[i] : 0;
    const uint32_t y = i < b.size() ? b[i] : 0;
    if (x != y) return x < y ? -1 : 1;
  }
  return 0;
}

void CheckOne(const base::Version& version, std::string_view text) {
  if (!version.IsValid()) {
    FUZZ_CHECK(version.components().empty());
    FUZZ_CHECK(version.GetString() == "invalid");
    return;
  }
  // Only digits and dots make a valid version.
  FUZZ_CHECK(text.find_first_not_of("0123456789.") == std::string_view::npos);
  FUZZ_CHECK(version.components().size() ==
             static_cast<size_t>(std::count(text.begin(), text.end(), '.')) +
                 1);
  const std::string written = version.GetString();
  const base::Version again(written);
  FUZZ_CHECK(again.IsValid());
  FUZZ_CHECK(again.components() == version.components());
  FUZZ_CHECK(again.GetString() == written);
  FUZZ_CHECK(version.CompareTo(again) == 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const size_t nul = input.find('\0');
  const std::string_view first = input.substr(0, nul);
  const std::string_view second = nul == std::string_view::npos
                                      ? std::string_view()
                                      : input.substr(nul + 1);

  const base::Version a(first);
  const base::Version b(second);
  CheckOne(a, first);
  CheckOne(b, second);

  const int order = a.CompareTo(b);
  FUZZ_CHECK(order == -b.CompareTo(a));
  FUZZ_CHECK(order == Compare(a.components(), b.components()));
  FUZZ_CHECK((a == b) == (order == 0));
  FUZZ_CHECK((a < b) == (order < 0));
  FUZZ_CHECK(a.CompareTo(a) == 0);
  return 0;
}
