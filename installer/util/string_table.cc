/*
 * Builds the program's message table from one en-us text per message. The texts are spread over
 * every translation slot at compile time, then packed on first use into string-table blocks of
 * sixteen length-prefixed strings, which callers read through the StringTableSource interface.
 * EnUsMessageText reads the en-us texts directly by base id and never touches the blocks.
 */
#include "installer/util/string_table.h"

#include <array>
#include <map>
#include <mutex>
#include <vector>

namespace installer {

namespace {

// In base id order.
constexpr std::u16string_view kEnUsTexts[kMessageCount] = {
    u"Quisk",
    u"QUISK Browser Apps",
    u"Provides elevated privileges for $1.",
    u"Inbound rule for QUISK Browser to allow mDNS traffic.",
    u"QUISK Browser (mDNS-In)",
    u"QUISK Browser is already installed for all users on your computer.",
    u"Installation failed due to unspecified error. If QUISK Browser is "
    u"currently running, please close it and try again.",
    u"This computer already has a more recent version of QUISK Browser. If "
    u"the software is not working, please uninstall QUISK Browser and try "
    u"again.",
    u"You do not have appropriate rights for system-level install. Try "
    u"running the installer again as Administrator.",
    u"The installer archive is corrupted or invalid. Please download QUISK "
    u"Browser again.",
    u"An operating system error occurred during installation. Please "
    u"download QUISK Browser again.",
    u"QUISK Browser requires Windows 10 or higher.",
    u"Another operation on QUISK Browser is in progress. Please try again "
    u"later.",
    u"The installer couldn't create a temporary directory. Please check for "
    u"free disk space and permission to install software.",
    u"The installer failed to uncompress archive. Please download QUISK "
    u"Browser again.",
    u"QUISK Browser is a web browser that runs webpages and applications "
    u"with lightning speed. It's fast, stable, and easy to use. Browse the "
    u"web more safely with malware and phishing protection built into QUISK "
    u"Browser.",
    u"QUISK Browser",
    u"Can not install the same QUISK Browser version that is currently "
    u"running. Please close QUISK Browser and try again.",
    u"Access the Internet",
    u"Provides system tracing services for $1. If this service is disabled, "
    u"performance traces created by the browser will not include "
    u"system-wide events such as context switch and ready thread events.",
};

// A block number is id / 16 + 1, so id 1617 sits in block 102 at place 1.
constexpr int kStringsPerBlock = 16;

// Every id of the table with the text it holds; each translation slot
// holds its message's en-us text until real translations exist.
constexpr std::array<std::u16string_view, kMessageCount * kTranslationCount>
MakeSlots() {
  std::array<std::u16string_view, kMessageCount * kTranslationCount> slots{};
  // Slot i holds the text of id kFirstMessageId + i and of message i / 82. Slots 0 to 81 all hold
  // message 0, and slot 1312 (base id 2912) starts message 16.
  for (size_t i = 0; i < slots.size(); ++i) {
    slots[i] = kEnUsTexts[i / kTranslationCount];
  }
  return slots;
}
constexpr auto kSlots = MakeSlots();
// These checks stop the build if the text list no longer lines up with the ids at the first slot,
// at the product name's en-us slot, or at the last slot.
static_assert(kSlots.front() == u"Quisk");
static_assert(
    kSlots[kMessageProductName + kEnUsTranslationOffset - kFirstMessageId] ==
    u"QUISK Browser");
static_assert(kSlots.back().starts_with(u"Provides system tracing"));

class CompiledTable : public StringTableSource {
 public:
  CompiledTable() {
    // The blocks run from 101 (ids 1600 to 1615) to 203 (ids 3232 to 3247); ids 3240 to 3247 in
    // the last block get empty strings, each stored as a lone zero length unit.
    const uint32_t first = kFirstMessageId / kStringsPerBlock + 1;
    const uint32_t last = kLastMessageId / kStringsPerBlock + 1;
    for (uint32_t block = first; block <= last; ++block) {
      std::vector<char16_t>& units = blocks_[block];
      for (int i = 0; i < kStringsPerBlock; ++i) {
        const int id = static_cast<int>(block - 1) * kStringsPerBlock + i;
        std::u16string_view text;
        if (id >= kFirstMessageId && id <= kLastMessageId) {
          text = kSlots[id - kFirstMessageId];
        }
        // The length unit comes first, then the text's units with no terminator, so a reader steps
        // over a string by skipping length + 1 units.
        units.push_back(static_cast<char16_t>(text.size()));
        units.insert(units.end(), text.begin(), text.end());
      }
    }
  }

  std::span<const char16_t> FindBlock(uint32_t block) const override {
    auto it = blocks_.find(block);
    // The returned span points into blocks_, so it stays valid as long as the table does.
    if (it == blocks_.end()) return {};
    return it->second;
  }

 private:
  std::map<uint32_t, std::vector<char16_t>> blocks_;
};

}  // namespace

std::u16string_view EnUsMessageText(int base_id) {
  // Only a base id (1600 plus a multiple of 82, with the index below 1640) maps to a text: 2912
  // gives index 1312, which is message 16, while 1601 or 3240 gives the empty view.
  const int index = base_id - kFirstMessageId;
  if (index < 0 || index % kTranslationCount != 0 ||
      index / kTranslationCount >= kMessageCount) {
    return {};
  }
  return kEnUsTexts[index / kTranslationCount];
}

const StringTableSource& CompiledStringTable() {
  // Built once, on first use, and never destroyed: messages may be read
  // while the process shuts down.
  static const CompiledTable* const table = new CompiledTable;
  return *table;
}

}  // namespace installer
