/*
 * Checks the string lookup in three ways: against a synthetic table whose every string spells its
 * own id, against the compiled table, and through the process's language selection. MarkedTable
 * fills each block from the first to the last message id, so a wrong block or slot shows as the
 * wrong number. Tests may edit its blocks_ directly to make empty strings and short blocks, and
 * lookups into a short block must end the process.
 */
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/strings/utf_string_conversions.h"
#include "installer/util/language_selector.h"
#include "installer/util/localized_strings.h"
#include "installer/util/string_table.h"

namespace installer {
namespace {

// Mirrors the block size used by the lookup code; the two must agree for the ids to line up.
constexpr uint32_t kStringsPerBlock = 16;

std::u16string Number16(int value) {
  return base::UTF8ToWide(std::to_string(value));
}

// A table whose string id holds "<id>": any slip in the id arithmetic
// shows as the wrong number.
class MarkedTable : public StringTableSource {
 public:
  // Block b holds ids (b - 1) * 16 through (b - 1) * 16 + 15, each stored as a length unit
  // followed by the decimal text. For example, block 101 stores 1600 as 4, '1', '6', '0', '0'.
  MarkedTable() {
    for (uint32_t block = kFirstMessageId / kStringsPerBlock + 1;
         block <= kLastMessageId / kStringsPerBlock + 1; ++block) {
      for (uint32_t i = 0; i < kStringsPerBlock; ++i) {
        const std::u16string text =
            Number16(static_cast<int>((block - 1) * kStringsPerBlock + i));
        blocks_[block].push_back(static_cast<char16_t>(text.size()));
        blocks_[block].insert(blocks_[block].end(), text.begin(), text.end());
      }
    }
  }
  std::span<const char16_t> FindBlock(uint32_t block) const override {
    auto it = blocks_.find(block);
    return it == blocks_.end() ? std::span<const char16_t>() : it->second;
  }
  std::map<uint32_t, std::vector<char16_t>> blocks_;
};

TEST(LocalizedStringsTest, EachTranslationReadsItsOwnSlot) {
  const MarkedTable table;
  for (const TranslationEntry& t : GetTranslations()) {
    // Base ids are taken kTranslationCount apart from kFirstMessageId. Each translation's offset
    // must then land on the string numbered base + offset.
    for (int base = kFirstMessageId; base <= kLastMessageId;
         base += kTranslationCount) {
      ASSERT_EQ(LoadLocalizedString(table, base, t.offset),
                Number16(base + t.offset))
          << base::WideToUTF8(t.tag) << " " << base;
    }
  }
}

// Every translation slot of the compiled table holds the same en-US text, so each offset below
// kTranslationCount must read back that text.
TEST(LocalizedStringsTest, CompiledTableHoldsEnUsInEverySlot) {
  const StringTableSource& table = CompiledStringTable();
  for (int base = kFirstMessageId; base <= kLastMessageId;
       base += kTranslationCount) {
    const std::u16string_view en_us = EnUsMessageText(base);
    ASSERT_FALSE(en_us.empty()) << base;
    for (int offset = 0; offset < kTranslationCount; ++offset) {
      ASSERT_EQ(LoadLocalizedString(table, base, offset), en_us)
          << base << "+" << offset;
    }
  }
  EXPECT_EQ(LoadLocalizedString(table, kMessageProductName, 16),
            u"QUISK Browser");
  EXPECT_EQ(LoadLocalizedString(table, kMessageCompanyName, 0), u"Quisk");
  EXPECT_EQ(EnUsMessageText(kMessageProductName + 1), u"");
}

TEST(LocalizedStringsTest, EmptyStringsAndShortBlocks) {
  // Walking three length prefixes from the start of block 101 reaches string 1603. Its text is
  // erased and its length set to 0, and 1604 must still read correctly after it.
  MarkedTable table;
  // Block 101 holds 1600..1615: empty its string 1603.
  std::vector<char16_t>& block = table.blocks_[101];
  size_t pos = 0;
  for (int i = 0; i < 3; ++i) pos += 1 + block[pos];
  block.erase(block.begin() + pos + 1, block.begin() + pos + 1 + block[pos]);
  block[pos] = 0;
  EXPECT_EQ(LoadLocalizedString(table, 1600, 3), u"");
  EXPECT_EQ(LoadLocalizedString(table, 1600, 4), u"1604");

  // A block that ends inside a string, or before it, stops the process.
  block.resize(pos + 3);
  // After resize(pos + 3), the block keeps 1603's zero length, 1604's length 4 and only the first
  // of its text units. Reading 1604 therefore fails the length check, and reading 1615 runs off
  // the end while skipping.
  EXPECT_DEATH(LoadLocalizedString(table, 1600, 4), "Missing string 1604");
  EXPECT_DEATH(LoadLocalizedString(table, 1600, 15), "Missing string 1615");
  EXPECT_DEATH(LoadLocalizedString(table, 5000, 0), "Missing string 5000");
  // 0x7FFFFFF0 + 16 overflows int, so the message names the base id; only the prefix is matched.
  EXPECT_DEATH(LoadLocalizedString(table, 0x7FFFFFF0, 16), "Missing string");
}

TEST(LocalizedStringsTest, ModeKeepsItsMessageIds) {
  // Whatever the id, the single install mode keeps it unchanged.
  for (int id : {1682, 1846, 1928, 2912, 1600, 3158}) {
    EXPECT_EQ(ModeSpecificMessageId(id), id);
  }
}

TEST(LocalizedStringsTest, LicencePageNames) {
  EXPECT_EQ(LicencePageResourceName(u"es-419", true), u"IDR_OEMPG_ES_419.HTML");
  EXPECT_EQ(LicencePageResourceName(u"en-us", true), u"IDR_OEMPG_EN_US.HTML");
  EXPECT_EQ(LicencePageResourceName(u"es-419", false), u"IDR_OEMPG_EN.HTML");
  // The URL always names the fallback page. Any spaces in the module path would appear escaped, so
  // none may remain.
  const std::u16string url = GetLocalizedEulaResource();
  EXPECT_TRUE(url.starts_with(u"res://")) << base::WideToUTF8(url);
  EXPECT_TRUE(url.ends_with(u"/#23/IDR_OEMPG_EN.HTML"))
      << base::WideToUTF8(url);
  EXPECT_EQ(url.find(u' '), std::u16string::npos);
}

TEST(LocalizedStringsTest, ProcessSelectionFormatsMessages) {
  // The test machine prefers en-US and stores no language.
  EXPECT_EQ(GetLanguageSelected(), u"en-us");
  EXPECT_EQ(GetLocalizedString(kMessageProductName), u"QUISK Browser");
  EXPECT_EQ(GetLocalizedStringF(kMessageElevationServiceDescription,
                                {u"QUISK Browser"}),
            u"Provides elevated privileges for QUISK Browser.");
}

}  // namespace
}  // namespace installer
