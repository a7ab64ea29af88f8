// Environment blocks for child processes: an arbitrary parent block with an
// arbitrary list of changes gives a well-formed block in which every changed
// variable has exactly its new value and every other variable is kept.
//
// Input (through FuzzedDataProvider): the number of changes and each name
// and value, then the block as UTF-16LE units. Names and values hold no NUL
// (one is a caller's error that stops the process by design).
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <fuzzer/FuzzedDataProvider.h>

#include "base/process/environment_block.h"
#include "fuzz/fuzz_check.h"
#include "fuzz/fuzz_text.h"

namespace {

std::u16string WithoutNul(std::u16string text) {
  std::replace(text.begin(), text.end(), u'\0', u'0');
  return text;
}

// The entries of a block, up to its first empty one; |*read| is how many
// units that takes, terminators included.
std::vector<std::u16string_view> Entries(std::u16string_view block,
                                         size_t* read) {
  std::vector<std::u16string_view> entries;
  size_t position = 0;
  while (position < block.size() && block[position] != 0) {
    size_t end = block.find(u'\0', position);
    if (end == std::u16string_view::npos) end = block.size();
    entries.push_back(block.substr(position, end - position));
    position = end + 1;
  }
  *read = position;
  return entries;
}

std::u16string_view NameOf(std::u16string_view entry) {
  return entry.substr(0, entry.find(u'='));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider provider(data, size);
  base::EnvironmentMap changes;
  const size_t change_count = provider.ConsumeIntegralInRange<size_t>(0, 8);
  for (size_t i = 0; i < change_count; ++i) {
    std::u16string name = WithoutNul(fuzz::ConsumeUtf16(&provider));
    std::u16string value = WithoutNul(fuzz::ConsumeUtf16(&provider));
    changes[std::move(name)] = std::move(value);
  }
  const std::u16string block = fuzz::ConsumeRemainingUtf16(&provider);

  const std::u16string result = base::AlterEnvironment(block, changes);

  // Well formed: entries, each terminated, then one more terminator, and no
  // empty entry that would end the block early for its reader.
  FUZZ_CHECK(!result.empty() && result.back() == 0);
  size_t read = 0;
  const std::vector<std::u16string_view> entries = Entries(result, &read);
  FUZZ_CHECK(read + 1 == result.size() || (entries.empty() && read == 0));

  const base::EnvironmentNameLess less;
  auto changed = [&](std::u16string_view name) {
    return changes.find(name) != changes.end();
  };

  // Each changed variable: its value once, or gone.
  for (const auto& [name, value] : changes) {
    if (name.find(u'=') != std::u16string::npos) continue;
    size_t found = 0;
    for (std::u16string_view entry : entries) {
      const std::u16string_view entry_name = NameOf(entry);
      if (less(entry_name, name) || less(name, entry_name)) continue;
      ++found;
      FUZZ_CHECK(entry.size() > name.size() &&
                 entry.substr(name.size() + 1) == value);
    }
    FUZZ_CHECK(found == (value.empty() ? 0u : 1u));
  }

  // Every other variable of the block is kept, in its order.
  size_t block_read = 0;
  std::vector<std::u16string_view> kept;
  for (std::u16string_view entry : Entries(block, &block_read)) {
    if (!changed(NameOf(entry))) kept.push_back(entry);
  }
  std::vector<std::u16string_view> unchanged;
  for (std::u16string_view entry : entries) {
    if (!changed(NameOf(entry))) unchanged.push_back(entry);
  }
  FUZZ_CHECK(unchanged == kept);
  return 0;
}
