#include "win32/version/version_resource.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "win32/errors.h"
#include "win32/kernel32/last_error.h"
#include "win32/machine/path_mapping.h"
#include "win32/test/scoped_machine.h"

namespace win32 {
namespace {

class VersionResourceTest : public test::MachineTest {
 protected:
  // Makes a small "program" at a Windows path and returns its host path.
  std::string MakeFile(const char16_t* path, const std::string& content) {
    std::string host;
    EXPECT_TRUE(ToHostPath(path, &host));
    int fd = open(host.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0755);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(write(fd, content.data(), content.size()),
              static_cast<ssize_t>(content.size()));
    close(fd);
    return host;
  }

  std::vector<uint8_t> Block(const char16_t* path) {
    DWORD handle = 7;
    DWORD size = GetFileVersionInfoSizeW(path, &handle);
    EXPECT_EQ(handle, 0u);
    std::vector<uint8_t> block(size);
    if (size) {
      EXPECT_TRUE(GetFileVersionInfoW(path, handle, size, block.data()));
    }
    return block;
  }

  static std::u16string String(const std::vector<uint8_t>& block,
                               const char16_t* sub_block) {
    void* value = nullptr;
    UINT length = 0;
    if (!VerQueryValueW(block.data(), sub_block, &value, &length)) {
      return u"<none>";
    }
    return std::u16string(static_cast<const char16_t*>(value), length - 1);
  }
};

VersionStamp SampleStamp() {
  VersionStamp stamp;
  stamp.file_version[0] = 120;
  stamp.file_version[1] = 0;
  stamp.file_version[2] = 6099;
  stamp.file_version[3] = 71;
  std::copy(stamp.file_version, stamp.file_version + 4,
            stamp.product_version);
  stamp.strings = {{u"ProductVersion", u"120.0.6099.71"},
                   {u"FileVersion", u"120.0.6099.71"},
                   {u"SpecialBuild", u""},
                   {u"CompanyName", u"QUISK"}};
  return stamp;
}

TEST_F(VersionResourceTest, StampedVersionSurvivesCopyAndRename) {
  const std::string host = MakeFile(u"C:\\app.exe", "#!/bin/true\nprogram");
  ASSERT_TRUE(StampFileVersion(u"C:\\app.exe", SampleStamp()));
  // Stamping again replaces the block instead of stacking a second one.
  ASSERT_TRUE(StampFileVersion(u"C:\\app.exe", SampleStamp()));

  std::string copy;
  ASSERT_TRUE(ToHostPath(u"C:\\copy.exe", &copy));
  std::filesystem::copy_file(host, copy);
  std::string renamed;
  ASSERT_TRUE(ToHostPath(u"C:\\renamed.exe", &renamed));
  std::filesystem::rename(copy, renamed);

  for (const char16_t* path : {u"C:\\app.exe", u"c:\\RENAMED.EXE"}) {
    std::vector<uint8_t> block = Block(path);
    ASSERT_FALSE(block.empty());
    void* value;
    UINT length;
    ASSERT_TRUE(VerQueryValueW(block.data(), u"\\", &value, &length));
    ASSERT_EQ(length, sizeof(VS_FIXEDFILEINFO));
    const auto* fixed = static_cast<const VS_FIXEDFILEINFO*>(value);
    EXPECT_EQ(fixed->dwFileVersionMS, (120u << 16) | 0u);
    EXPECT_EQ(fixed->dwFileVersionLS, (6099u << 16) | 71u);

    ASSERT_TRUE(VerQueryValueW(block.data(), u"\\VarFileInfo\\Translation",
                               &value, &length));
    ASSERT_EQ(length, 4u);
    EXPECT_EQ(static_cast<uint16_t*>(value)[0], 0x0409);
    EXPECT_EQ(static_cast<uint16_t*>(value)[1], 1200);

    EXPECT_EQ(String(block, u"\\StringFileInfo\\040904b0\\ProductVersion"),
              u"120.0.6099.71");
    EXPECT_EQ(String(block, u"\\StringFileInfo\\040904B0\\companyname"),
              u"QUISK");
    EXPECT_EQ(String(block, u"\\StringFileInfo\\040904b0\\SpecialBuild"), u"");
    EXPECT_EQ(String(block, u"\\StringFileInfo\\040904b0\\Missing"),
              u"<none>");
    EXPECT_EQ(String(block, u"\\StringFileInfo\\040704b0\\ProductVersion"),
              u"<none>");
  }
  // The program's own bytes are untouched.
  char start[11] = {};
  int fd = open(host.c_str(), O_RDONLY);
  ASSERT_EQ(read(fd, start, 10), 10);
  close(fd);
  EXPECT_STREQ(start, "#!/bin/tru");
}

TEST_F(VersionResourceTest, FilesWithoutABlock) {
  MakeFile(u"C:\\plain.exe", "no version here");
  SetLastError(0);
  EXPECT_EQ(GetFileVersionInfoSizeW(u"C:\\plain.exe", nullptr), 0u);
  EXPECT_EQ(GetLastError(), ERROR_RESOURCE_TYPE_NOT_FOUND);
  EXPECT_EQ(GetFileVersionInfoSizeW(u"C:\\missing.exe", nullptr), 0u);
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
  // A trailer that claims more than the file holds.
  MakeFile(u"C:\\short.exe", std::string("\xff\xff\x00\x00VERBLOCK", 12));
  EXPECT_EQ(GetFileVersionInfoSizeW(u"C:\\short.exe", nullptr), 0u);
}

TEST_F(VersionResourceTest, MalformedBlocksFailQueries) {
  std::vector<uint8_t> block = BuildVersionBlock(SampleStamp());
  void* value;
  UINT length;
  ASSERT_TRUE(VerQueryValueW(block.data(), u"\\", &value, &length));

  std::vector<uint8_t> bad_signature = block;
  // The fixed information follows the 6-byte header and the padded key.
  const size_t fixed_offset = (6 + 2 * 16 + 3) & ~size_t{3};
  bad_signature[fixed_offset] ^= 0xFF;
  EXPECT_FALSE(VerQueryValueW(bad_signature.data(), u"\\", &value, &length));

  std::vector<uint8_t> truncated = block;
  truncated[0] = 20;  // a root shorter than its own key
  truncated[1] = 0;
  EXPECT_FALSE(VerQueryValueW(truncated.data(), u"\\", &value, &length));
  EXPECT_FALSE(VerQueryValueW(truncated.data(),
                              u"\\StringFileInfo\\040904b0\\FileVersion",
                              &value, &length));
}

// Holds a copy of a block that ends exactly where a page without access
// begins, so that a read past the block's end faults.
class GuardedBlock {
 public:
  explicit GuardedBlock(const std::vector<uint8_t>& block) {
    page_ = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    size_ = (block.size() + page_ - 1) / page_ * page_ + page_;
    void* mapping = mmap(nullptr, size_, PROT_READ | PROT_WRITE,
                         MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    EXPECT_NE(mapping, MAP_FAILED);
    base_ = static_cast<uint8_t*>(mapping);
    end_ = base_ + size_ - page_;
    EXPECT_EQ(mprotect(end_, page_, PROT_NONE), 0);
    begin_ = end_ - block.size();
    std::memcpy(begin_, block.data(), block.size());
  }
  GuardedBlock(const GuardedBlock&) = delete;
  GuardedBlock& operator=(const GuardedBlock&) = delete;
  ~GuardedBlock() { munmap(base_, size_); }

  const uint8_t* begin() const { return begin_; }
  const uint8_t* end() const { return end_; }

 private:
  size_t page_ = 0;
  size_t size_ = 0;
  uint8_t* base_ = nullptr;
  uint8_t* begin_ = nullptr;
  uint8_t* end_ = nullptr;
};

void Put16(std::vector<uint8_t>* block, size_t offset, uint16_t value) {
  std::memcpy(block->data() + offset, &value, sizeof(value));
}

// The offset of the first node whose key is |key| (searched as UTF-16
// text; the node's header is the 6 bytes before it).
size_t NodeOffset(const std::vector<uint8_t>& block, std::u16string_view key) {
  const auto* bytes = reinterpret_cast<const uint8_t*>(key.data());
  auto at = std::search(block.begin(), block.end(), bytes,
                        bytes + key.size() * sizeof(char16_t));
  EXPECT_NE(at, block.end());
  return static_cast<size_t>(at - block.begin()) - 6;
}

TEST_F(VersionResourceTest, StringOfBinaryTypeReportsCharacters) {
  // The string table's last entry is written with the binary type, whose
  // length field counts bytes: 12 bytes, "1.2.3" and the terminator.
  VersionStamp stamp;
  stamp.strings = {{u"CompanyName", u"QUISK"}, {u"ProductVersion", u"1.2.3"}};
  std::vector<uint8_t> block = BuildVersionBlock(stamp);
  const size_t entry = NodeOffset(block, u"ProductVersion");
  Put16(&block, entry + 2, 12);
  Put16(&block, entry + 4, 0);
  // Drop the translation table so that the string entry is the last
  // thing in the block.
  const size_t var_info = NodeOffset(block, u"VarFileInfo");
  block.resize(var_info);
  Put16(&block, 0, static_cast<uint16_t>(block.size()));

  GuardedBlock guarded(block);
  void* value = nullptr;
  UINT length = 0;
  ASSERT_TRUE(VerQueryValueW(guarded.begin(),
                             u"\\StringFileInfo\\040904b0\\ProductVersion",
                             &value, &length));
  ASSERT_EQ(length, 6u);
  EXPECT_LE(static_cast<const uint8_t*>(value) + length * sizeof(char16_t),
            guarded.end());
  EXPECT_EQ(std::u16string(static_cast<const char16_t*>(value), length - 1),
            u"1.2.3");
}

// A trailer whose block is too short for a header, or whose root claims
// more bytes than the trailer holds, is no version information: a caller
// that takes the reported size would otherwise read past its buffer.
TEST_F(VersionResourceTest, DamagedTrailerBlocksAreNoVersionInformation) {
  const std::vector<uint8_t> good = BuildVersionBlock(SampleStamp());
  struct Case {
    const char* what;
    std::vector<uint8_t> block;
  };
  std::vector<Case> cases = {
      {"one byte", {0x06}},
      {"shorter than a header", {0x06, 0x00, 0x00, 0x00}},
      {"a root length below the header", good},
      {"a root length past the block", good},
      {"a root length at the 16-bit limit", good},
  };
  Put16(&cases[2].block, 0, 4);
  Put16(&cases[3].block, 0, static_cast<uint16_t>(good.size() + 4));
  Put16(&cases[4].block, 0, 0xFFFF);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string file = "#!/bin/true\n";
    file.append(c.block.begin(), c.block.end());
    const uint32_t size = static_cast<uint32_t>(c.block.size());
    file.append(reinterpret_cast<const char*>(&size), 4);
    file.append("VERBLOCK");
    MakeFile(u"C:\\damaged.exe", file);
    SetLastError(0);
    EXPECT_EQ(GetFileVersionInfoSizeW(u"C:\\damaged.exe", nullptr), 0u);
    EXPECT_EQ(GetLastError(), ERROR_RESOURCE_TYPE_NOT_FOUND);
    std::vector<uint8_t> buffer(c.block.size() + 16);
    EXPECT_FALSE(GetFileVersionInfoW(u"C:\\damaged.exe", 0,
                                     static_cast<DWORD>(buffer.size()),
                                     buffer.data()));
  }
}

}  // namespace
}  // namespace win32
