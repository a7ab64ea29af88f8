/*
 * Tests reading version resources on a test machine. Files are stamped through the platform API or
 * written by hand from blocks built by BlockWriter. The tests cover a stamped file that has been
 * copied and renamed, files with no or damaged version information, the order in which string
 * tables are chosen by translation and by the user's language, empty values, block lengths that
 * are out of range, and string entries of binary type. ScopedUserLanguage sets the user's language
 * through an environment variable that the machine reads.
 */
#include "base/file_version_info.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "base/file_version_info_win.h"
#include "base/files/file_path.h"
#include "win32/kernel32/file_system.h"
#include "win32/test/file_test_util.h"
#include "win32/test/scoped_machine.h"
#include "win32/version/version_resource.h"

namespace base {
namespace {

// Sets the user's default language for one scope.
class ScopedUserLanguage {
 public:
  // Saves the old value so the destructor can put it back. An old value that was set but empty is
  // restored as unset.
  explicit ScopedUserLanguage(uint16_t language) {
    if (const char* old = getenv("WIN32_USER_LANGID")) previous_ = old;
    setenv("WIN32_USER_LANGID", std::to_string(language).c_str(), 1);
  }
  ~ScopedUserLanguage() {
    if (previous_.empty()) {
      unsetenv("WIN32_USER_LANGID");
    } else {
      setenv("WIN32_USER_LANGID", previous_.c_str(), 1);
    }
  }

 private:
  std::string previous_;
};

// Writes version blocks in the platform's layout, with any number of string
// tables, so a test can give a file tables that its translation does not
// name.
class BlockWriter {
 public:
  struct Table {
    uint16_t language;
    uint16_t code_page;
    std::vector<std::pair<std::u16string, std::u16string>> strings;
    // The entries' type: 1 for text (length in characters), 0 for binary
    // (length in bytes).
    uint16_t string_type = 1;
  };

  // Every node is a header of three uint16_t values (total length, value length, type), then a
  // NUL-terminated UTF-16 key, padding to 4 bytes, the value, and padded children. The Translation
  // entry names a single language and code page pair, while the tables can use any pairs.
  static std::vector<uint8_t> Build(uint16_t language, uint16_t code_page,
                                    const std::vector<Table>& tables) {
    std::vector<uint8_t> tables_bytes;
    for (const Table& table : tables) {
      std::vector<uint8_t> strings;
      for (const auto& [name, value] : table.strings) {
        std::u16string text = value;
        text.push_back(0);
        Pad(&strings);
        const size_t bytes = text.size() * sizeof(char16_t);
        Node(&strings, name, table.string_type, text.data(),
             table.string_type == 1 ? text.size() : bytes, bytes, {});
      }
      // Eight hex digits plus the NUL that snprintf writes. Example: kGerman with kUnicode gives
      // "040704b0". Only the eight digits go into the key.
      char key[9];
      snprintf(key, sizeof(key), "%04x%04x", table.language, table.code_page);
      Pad(&tables_bytes);
      Node(&tables_bytes, std::u16string(key, key + 8), 1, nullptr, 0, 0,
           strings);
    }
    std::vector<uint8_t> children;
    Node(&children, u"StringFileInfo", 1, nullptr, 0, 0, tables_bytes);
    const uint16_t translation[2] = {language, code_page};
    std::vector<uint8_t> var;
    Node(&var, u"Translation", 0, translation, 4, 4, {});
    Pad(&children);
    Node(&children, u"VarFileInfo", 1, nullptr, 0, 0, var);

    // Every field is zero except the signature and the structure version. The damaged-file test
    // corrupts that signature.
    win32::VS_FIXEDFILEINFO fixed = {};
    fixed.dwSignature = win32::VS_FFI_SIGNATURE;
    fixed.dwStrucVersion = 0x00010000;
    std::vector<uint8_t> block;
    Node(&block, u"VS_VERSION_INFO", 0, &fixed, sizeof(fixed), sizeof(fixed),
         children);
    return block;
  }

  // A program file carrying |block| as its version trailer.
  static std::string FileWith(const std::vector<uint8_t>& block) {
    // Lays the file out as a script line, then the block, then the block's size as 4 bytes in host
    // byte order, then the "VERBLOCK" marker.
    std::string file = "#!/bin/true\n";
    file.append(block.begin(), block.end());
    const uint32_t size = static_cast<uint32_t>(block.size());
    file.append(reinterpret_cast<const char*>(&size), 4);
    file.append("VERBLOCK");
    return file;
  }

 private:
  // Measures alignment from the start of the vector. Nested children are built in their own
  // vectors starting at 0 and are appended only after padding, so they stay 4-byte aligned within
  // the whole block.
  static void Pad(std::vector<uint8_t>* out) {
    while (out->size() % 4) out->push_back(0);
  }

  static void Node(std::vector<uint8_t>* out, std::u16string_view key,
                   uint16_t type, const void* value, size_t value_length,
                   size_t value_bytes, const std::vector<uint8_t>& children) {
    // The total length starts as 0 and is filled in after the value and children are written,
    // because it is not known until then.
    const size_t start = out->size();
    const uint16_t header[3] = {0, static_cast<uint16_t>(value_length), type};
    Append(out, header, sizeof(header));
    Append(out, key.data(), key.size() * sizeof(char16_t));
    out->push_back(0);
    out->push_back(0);
    Pad(out);
    Append(out, value, value_bytes);
    if (!children.empty()) {
      Pad(out);
      out->insert(out->end(), children.begin(), children.end());
    }
    // The length counts the header, key, padding, value and children, but not the padding that
    // comes before the next sibling. That padding belongs to the sibling.
    const uint16_t length = static_cast<uint16_t>(out->size() - start);
    std::memcpy(out->data() + start, &length, sizeof(length));
  }

  static void Append(std::vector<uint8_t>* out, const void* data, size_t size) {
    const auto* bytes = static_cast<const uint8_t*>(data);
    out->insert(out->end(), bytes, bytes + size);
  }
};

using FileVersionInfoTest = win32::test::MachineTest;

// The stamp's file_version parts 120, 0, 6099 and 71 pack into dwFileVersionMS = 120 << 16 and
// dwFileVersionLS = (6099 << 16) | 71. The copy and the rename check that the version data travels
// with the file's contents, not with its name.
TEST_F(FileVersionInfoTest, StampedVersionReadsBackAfterCopyAndRename) {
  ASSERT_TRUE(win32::test::WriteTestFile(u"C:\\setup.exe", "#!/bin/true\n"));
  win32::VersionStamp stamp;
  stamp.file_version[0] = 120;
  stamp.file_version[2] = 6099;
  stamp.file_version[3] = 71;
  stamp.strings = {{u"CompanyName", u"QUISK"},
                   {u"CompanyShortName", u"Q"},
                   {u"ProductName", u"QUISK Browser"},
                   {u"ProductShortName", u"Browser"},
                   {u"InternalName", u"setup"},
                   {u"ProductVersion", u"120.0.6099.71"},
                   {u"SpecialBuild", u"canary"},
                   {u"OriginalFilename", u"setup.exe"},
                   {u"FileDescription", u"QUISK Installer"},
                   {u"FileVersion", u"120.0.6099.71"}};
  ASSERT_TRUE(win32::StampFileVersion(u"C:\\setup.exe", stamp));
  ASSERT_TRUE(win32::CopyFileW(u"C:\\setup.exe", u"C:\\copy.exe", true));
  ASSERT_TRUE(win32::MoveFileW(u"C:\\copy.exe", u"C:\\old_setup.exe"));

  std::unique_ptr<FileVersionInfo> info =
      FileVersionInfo::CreateFileVersionInfo(FilePath(u"C:\\old_setup.exe"));
  ASSERT_TRUE(info);
  EXPECT_EQ(info->company_name(), u"QUISK");
  EXPECT_EQ(info->company_short_name(), u"Q");
  EXPECT_EQ(info->product_name(), u"QUISK Browser");
  EXPECT_EQ(info->product_short_name(), u"Browser");
  EXPECT_EQ(info->internal_name(), u"setup");
  EXPECT_EQ(info->product_version(), u"120.0.6099.71");
  EXPECT_EQ(info->special_build(), u"canary");
  EXPECT_EQ(info->original_filename(), u"setup.exe");
  EXPECT_EQ(info->file_description(), u"QUISK Installer");
  EXPECT_EQ(info->file_version(), u"120.0.6099.71");

  auto* win_info = static_cast<FileVersionInfoWin*>(info.get());
  EXPECT_EQ(win_info->language(), 0x0409);
  EXPECT_EQ(win_info->code_page(), 1200);
  ASSERT_TRUE(win_info->fixed_file_info());
  EXPECT_EQ(win_info->fixed_file_info()->dwFileVersionMS, 120u << 16);
  EXPECT_EQ(win_info->fixed_file_info()->dwFileVersionLS, (6099u << 16) | 71);
}

// A file with no trailer and a file that does not exist both give null rather than an empty
// object.
TEST_F(FileVersionInfoTest, FilesWithoutUsableVersionInformation) {
  ASSERT_TRUE(win32::test::WriteTestFile(u"C:\\plain.exe", "#!/bin/true\n"));
  EXPECT_FALSE(
      FileVersionInfo::CreateFileVersionInfo(FilePath(u"C:\\plain.exe")));
  EXPECT_FALSE(
      FileVersionInfo::CreateFileVersionInfo(FilePath(u"C:\\missing.exe")));

  // A damaged fixed-info record is a file without version information, not
  // a reason to stop.
  std::vector<uint8_t> block = BlockWriter::Build(0x0409, 1200, {});
  // Finds the fixed record's signature bytes in the built block and flips the bits of the first
  // byte, so the signature no longer matches and the rest of the block stays intact.
  const uint32_t signature = win32::VS_FFI_SIGNATURE;
  auto at = std::search(block.begin(), block.end(),
                        reinterpret_cast<const uint8_t*>(&signature),
                        reinterpret_cast<const uint8_t*>(&signature) + 4);
  ASSERT_NE(at, block.end());
  *at ^= 0xFF;
  ASSERT_TRUE(win32::test::WriteTestFile(u"C:\\damaged.exe",
                                         BlockWriter::FileWith(block)));
  EXPECT_FALSE(
      FileVersionInfo::CreateFileVersionInfo(FilePath(u"C:\\damaged.exe")));
}

// Each case writes a single table under one language and code page pair. The fallbacks tried are
// the file's own pair, the user's language with the file's code page, and each of those two
// languages with kWestern. A table under any other pair is not found; for example, a kJapanese
// table with code page 936 gives empty strings, yet the info object is still created.
TEST_F(FileVersionInfoTest, TranslationFallbacks) {
  constexpr uint16_t kEnglish = 0x0409;
  constexpr uint16_t kGerman = 0x0407;
  constexpr uint16_t kJapanese = 0x0411;
  constexpr uint16_t kUnicode = 1200;
  constexpr uint16_t kWestern = 1252;
  struct Case {
    const char* what;
    uint16_t user_language;
    uint16_t table_language;
    uint16_t table_code_page;
    const char16_t* expected;
  };
  // The file's translation is German with the Unicode code page throughout.
  const Case cases[] = {
      {"the file's own table", kEnglish, kGerman, kUnicode, u"1.2.3.4"},
      {"the user's language, file's code page", kJapanese, kJapanese, kUnicode,
       u"1.2.3.4"},
      {"the file's language, western code page", kEnglish, kGerman, kWestern,
       u"1.2.3.4"},
      {"the user's language, western code page", kJapanese, kJapanese, kWestern,
       u"1.2.3.4"},
      {"no table that any fallback names", kEnglish, kJapanese, kUnicode, u""},
      {"the user's language with another code page", kJapanese, kJapanese, 936,
       u""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ScopedUserLanguage user(c.user_language);
    const std::vector<uint8_t> block = BlockWriter::Build(
        kGerman, kUnicode,
        {{c.table_language,
          c.table_code_page,
          {{u"ProductVersion", u"1.2.3.4"}, {u"CompanyName", u"QUISK"}}}});
    ASSERT_TRUE(win32::test::WriteTestFile(u"C:\\app.exe",
                                           BlockWriter::FileWith(block)));
    std::unique_ptr<FileVersionInfo> info =
        FileVersionInfo::CreateFileVersionInfo(FilePath(u"C:\\app.exe"));
    ASSERT_TRUE(info);
    EXPECT_EQ(info->product_version(), c.expected);
    // CompanyName sits in the same table, so it is found exactly when ProductVersion is.
    // FileVersion is in no table and is always empty.
    EXPECT_EQ(info->company_name().empty(), *c.expected == 0);
    EXPECT_EQ(info->file_version(), u"");
  }
}

// Both tables use the file's language. The kUnicode table matches the file's own pair and answers
// first, even though the kWestern table comes first in the block.
TEST_F(FileVersionInfoTest, EarlierTranslationWinsEvenWithAnEmptyValue) {
  const std::vector<uint8_t> block = BlockWriter::Build(
      0x0409, 1200,
      {{0x0409,
        1252,
        {{u"ProductVersion", u"western"}, {u"SpecialBuild", u"western"}}},
       {0x0409,
        1200,
        {{u"ProductVersion", u"unicode"}, {u"SpecialBuild", u""}}}});
  ASSERT_TRUE(
      win32::test::WriteTestFile(u"C:\\app.exe", BlockWriter::FileWith(block)));
  std::unique_ptr<FileVersionInfoWin> info =
      FileVersionInfoWin::CreateFileVersionInfoWin(FilePath(u"C:\\app.exe"));
  ASSERT_TRUE(info);
  EXPECT_EQ(info->product_version(), u"unicode");

  // An empty value (a reported length of 1) is a hit: the search stops.
  std::u16string value = u"untouched";
  // An empty value in the winning table is still a hit: GetValue returns true with an empty string
  // and does not fall back to the "western" value.
  EXPECT_TRUE(info->GetValue(u"SpecialBuild", &value));
  EXPECT_EQ(value, u"");

  value = u"untouched";
  // A key in no table makes GetValue return false and leave the output string as it was.
  EXPECT_FALSE(info->GetValue(u"FileVersion", &value));
  EXPECT_EQ(value, u"untouched");
}

// The block is read from a file, so its lengths are outside input: a root
// that claims more than the block holds, or a block too short for a
// header, is no version information rather than a read past the buffer.
TEST_F(FileVersionInfoTest, DamagedBlockLengthsAreNoVersionInformation) {
  const std::vector<uint8_t> good = BlockWriter::Build(
      0x0409, 1200, {{0x0409, 1200, {{u"ProductVersion", u"1.2.3.4"}}}});
  // Overwrites only the root's 16-bit total length and leaves the rest of a valid block unchanged.
  const auto with_root = [&](uint32_t root) {
    std::vector<uint8_t> block = good;
    const uint16_t length = static_cast<uint16_t>(root);
    std::memcpy(block.data(), &length, sizeof(length));
    return block;
  };
  // A header takes 6 bytes, so 1 and 4 bytes are too short for one, and a root length of 4 is
  // shorter than its own header. good.size() + 4 claims one 4-byte unit past the end of the block.
  const struct {
    const char* what;
    std::vector<uint8_t> block;
  } cases[] = {
      {"one byte", {0x40}},
      {"shorter than a header", {0x40, 0x00, 0x00, 0x00}},
      {"a root one unit past the block", with_root(good.size() + 4)},
      {"a root at the 16-bit limit", with_root(0xFFFF)},
      {"a root shorter than a header", with_root(4)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(win32::test::WriteTestFile(u"C:\\app.exe",
                                           BlockWriter::FileWith(c.block)));
    EXPECT_FALSE(
        FileVersionInfo::CreateFileVersionInfo(FilePath(u"C:\\app.exe")));
    // The same bytes in a buffer (a copy cut short, say) are no version
    // information either.
    EXPECT_FALSE(FileVersionInfoWin::CreateFromVersionBlock(c.block));
  }
  // The valid block parses from a buffer. With its last 4 bytes cut off, the root's length claims
  // more than the buffer holds, so it gives null.
  EXPECT_TRUE(FileVersionInfoWin::CreateFromVersionBlock(good));
  std::vector<uint8_t> cut = good;
  cut.resize(good.size() - 4);
  EXPECT_FALSE(FileVersionInfoWin::CreateFromVersionBlock(cut));
}

// A string entry of the binary type counts its length in bytes.
TEST_F(FileVersionInfoTest, StringEntriesOfBinaryType) {
  // With string_type 0, lengths are counted in bytes, and the test expects the text to read back
  // unchanged, as in the text-type tables.
  const std::vector<uint8_t> block = BlockWriter::Build(
      0x0409, 1200,
      {{0x0409,
        1200,
        {{u"ProductVersion", u"1.2.3.4"}, {u"CompanyName", u"QUISK"}},
        /*string_type=*/0}});
  ASSERT_TRUE(
      win32::test::WriteTestFile(u"C:\\app.exe", BlockWriter::FileWith(block)));
  std::unique_ptr<FileVersionInfo> info =
      FileVersionInfo::CreateFileVersionInfo(FilePath(u"C:\\app.exe"));
  ASSERT_TRUE(info);
  EXPECT_EQ(info->product_version(), u"1.2.3.4");
  EXPECT_EQ(info->company_name(), u"QUISK");
}

}  // namespace
}  // namespace base
