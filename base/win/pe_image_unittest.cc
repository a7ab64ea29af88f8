#include "base/win/pe_image.h"

#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace base::win {
namespace {

// Builds a small 64-bit image in memory, laid out as the loader maps it,
// with debug entries of the given types and CodeView name bytes.
class ImageBuilder {
 public:
  static constexpr uint32_t kNt = 0x80;
  static constexpr uint32_t kDebug = 0x400;
  static constexpr uint32_t kRecords = 0x500;

  ImageBuilder() : image_(0x1000, 0) {
    Put<int32_t>(60, kNt);
    std::memcpy(&image_[kNt], "PE\0\0", 4);
    Put<uint16_t>(kNt + 4, 0x8664);
    Put<uint16_t>(kNt + 20, 240);        // SizeOfOptionalHeader
    Put<uint16_t>(kNt + 24, 0x20B);      // PE32+
    Put<uint32_t>(kNt + 24 + 108, 16);   // NumberOfRvaAndSizes
  }

  // Adds a debug entry; returns the GUID's first byte value used.
  void AddEntry(uint32_t type, const std::string& name, uint32_t age,
                uint8_t guid_byte, bool rsds = true) {
    const uint32_t record = kRecords + 0x100 * entries_;
    const uint32_t size = 24 + static_cast<uint32_t>(name.size());
    std::memcpy(&image_[record], rsds ? "RSDS" : "NB10", 4);
    std::memset(&image_[record + 4], guid_byte, 16);
    Put<uint32_t>(record + 20, age);
    std::memcpy(&image_[record + 24], name.data(), name.size());
    const uint32_t entry = kDebug + 28 * entries_;
    Put<uint32_t>(entry + 12, type);
    Put<uint32_t>(entry + 16, size);
    Put<uint32_t>(entry + 20, record);
    ++entries_;
    Put<uint32_t>(kNt + 24 + 112 + 8 * 6, kDebug);
    Put<uint32_t>(kNt + 24 + 112 + 8 * 6 + 4, 28 * entries_);
  }

  template <typename T>
  void Put(uint32_t offset, T value) {
    std::memcpy(&image_[offset], &value, sizeof(value));
  }

  const void* base() const { return image_.data(); }

 private:
  std::vector<uint8_t> image_;
  uint32_t entries_ = 0;
};

TEST(PEImageTest, HeadersAndAddresses) {
  ImageBuilder builder;
  PEImage image(builder.base());
  EXPECT_EQ(image.GetNTHeaders(),
            static_cast<const uint8_t*>(builder.base()) + ImageBuilder::kNt);
  EXPECT_EQ(image.RVAToAddr(0), nullptr);
  EXPECT_EQ(image.RVAToAddr(0x10),
            static_cast<const uint8_t*>(builder.base()) + 0x10);
}

TEST(PEImageTest, FirstCodeViewRecordWins) {
  ImageBuilder builder;
  builder.AddEntry(/*type=*/1, "coff.pdb", 1, 0x11);
  builder.AddEntry(2, "old.pdb", 2, 0x22, /*rsds=*/false);
  builder.AddEntry(2, std::string("setup.pdb\0junk", 14), 7, 0x33);
  builder.AddEntry(2, "later.pdb", 9, 0x44);
  PEImage image(builder.base());
  win32::GUID guid;
  uint32_t age = 0;
  const char* name = nullptr;
  size_t length = 0;
  ASSERT_TRUE(image.GetDebugId(&guid, &age, &name, &length));
  EXPECT_EQ(age, 7u);
  EXPECT_EQ(guid.Data1, 0x33333333u);
  EXPECT_EQ(std::string(name, length), "setup.pdb");
  // Every out parameter is optional.
  EXPECT_TRUE(image.GetDebugId(nullptr, nullptr, nullptr, nullptr));
}

TEST(PEImageTest, NameWithoutTerminatorTakesTheWholeRecord) {
  ImageBuilder builder;
  builder.AddEntry(2, "abcdefgh", 1, 0x55);
  const char* name = nullptr;
  size_t length = 0;
  ASSERT_TRUE(PEImage(builder.base()).GetDebugId(nullptr, nullptr, &name,
                                                 &length));
  EXPECT_EQ(std::string(name, length), "abcdefgh");
}

TEST(PEImageTest, NoDebugIdentity) {
  {
    ImageBuilder builder;  // no debug directory at all
    EXPECT_FALSE(PEImage(builder.base()).GetDebugId(nullptr, nullptr, nullptr,
                                                    nullptr));
  }
  {
    ImageBuilder builder;
    builder.AddEntry(2, "x.pdb", 1, 1);
    builder.Put<uint32_t>(ImageBuilder::kNt + 24 + 108, 6);  // too few
    EXPECT_FALSE(PEImage(builder.base()).GetDebugId(nullptr, nullptr, nullptr,
                                                    nullptr));
  }
  {
    ImageBuilder builder;
    builder.AddEntry(2, "x.pdb", 1, 1);
    builder.Put<uint16_t>(ImageBuilder::kNt + 20, 160);  // header too small
    EXPECT_FALSE(PEImage(builder.base()).GetDebugId(nullptr, nullptr, nullptr,
                                                    nullptr));
  }
  {
    ImageBuilder builder;
    builder.AddEntry(2, "", 1, 1);  // 24 bytes: shorter than a record
    EXPECT_FALSE(PEImage(builder.base()).GetDebugId(nullptr, nullptr, nullptr,
                                                    nullptr));
  }
}

}  // namespace
}  // namespace base::win
