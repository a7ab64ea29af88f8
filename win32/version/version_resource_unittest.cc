#include "win32/version/version_resource.h"

#include <fcntl.h>
#include <unistd.h>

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

}  // namespace
}  // namespace win32
