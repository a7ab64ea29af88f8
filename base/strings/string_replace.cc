#include "base/strings/string_replace.h"

#include <algorithm>
#include <utility>

namespace base {

namespace {

constexpr char16_t kPlaceholderPrefix = u'$';

}  // namespace

std::u16string ReplaceStringPlaceholders(
    std::u16string_view format_string, const std::vector<std::u16string>& subst,
    std::vector<size_t>* offsets) {
  size_t reserve = format_string.size();
  for (const std::u16string& s : subst) reserve += s.size();
  std::u16string formatted;
  formatted.reserve(reserve);

  // (placeholder index, output position), kept ordered by index; equal
  // indices stay in order of appearance.
  std::vector<std::pair<size_t, size_t>> replacements;
  if (offsets) replacements.reserve(subst.size());

  const size_t length = format_string.size();
  for (size_t i = 0; i < length; ++i) {
    if (format_string[i] != kPlaceholderPrefix) {
      formatted.push_back(format_string[i]);
      continue;
    }
    if (i + 1 == length) break;  // a final lone prefix
    size_t run_end = i + 1;
    while (run_end < length && format_string[run_end] == kPlaceholderPrefix) {
      ++run_end;
    }
    if (run_end - i >= 2) {
      // A doubled prefix stands for one; what follows the run is plain text.
      formatted.append(run_end - i - 1, kPlaceholderPrefix);
      i = run_end - 1;
      continue;
    }
    const char16_t digit = format_string[++i];
    if (digit < u'1' || digit > u'9') continue;  // both units dropped
    const size_t index = static_cast<size_t>(digit - u'1');
    if (offsets) {
      auto position = std::upper_bound(
          replacements.begin(), replacements.end(), index,
          [](size_t value, const std::pair<size_t, size_t>& entry) {
            return value < entry.first;
          });
      replacements.insert(position, {index, formatted.size()});
    }
    if (index < subst.size()) formatted.append(subst[index]);
  }

  if (offsets) {
    for (const auto& replacement : replacements) {
      offsets->push_back(replacement.second);
    }
  }
  return formatted;
}

bool RemoveChars(std::u16string_view input, std::u16string_view remove_chars,
                 std::u16string* output) {
  const bool same =
      input.data() == output->data() && input.size() == output->size();
  if (!same) output->assign(input.data(), input.size());

  size_t write = output->find_first_of(remove_chars);
  if (write == std::u16string::npos) return false;
  // Compact in place: move each kept unit left over the removed ones.
  for (size_t read = write; read < output->size(); ++read) {
    const char16_t unit = (*output)[read];
    if (remove_chars.find(unit) == std::u16string_view::npos) {
      (*output)[write++] = unit;
    }
  }
  output->resize(write);
  return true;
}

}  // namespace base
