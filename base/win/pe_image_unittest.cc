/*
 * Builds small PE32+ images with ImageBuilder and checks PEImage on them: header and address
 * lookups, which debug entry GetDebugId picks, optional out parameters, images without a debug
 * identity, and malformed or truncated images. GuardedCopy places the bytes right before a page
 * without access, so any read past the given size faults and fails the test.
 */
#include "base/win/pe_image.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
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
  // In the 0x1000-byte image: NT headers at 0x80, the debug directory at 0x400, and records from
  // 0x500, 0x100 apart.
  static constexpr uint32_t kNt = 0x80;
  static constexpr uint32_t kDebug = 0x400;
  static constexpr uint32_t kRecords = 0x500;

  // Sets the lfanew, signature, machine, optional header size, magic and directory count; every
  // other byte stays 0.
  ImageBuilder() : image_(0x1000, 0) {
    Put<int32_t>(60, kNt);
    std::memcpy(&image_[kNt], "PE\0\0", 4);
    Put<uint16_t>(kNt + 4, 0x8664);
    // The headers then end at 0x80 + 24 + 240 = 0x188.
    Put<uint16_t>(kNt + 20, 240);        // SizeOfOptionalHeader
    Put<uint16_t>(kNt + 24, 0x20B);      // PE32+
    Put<uint32_t>(kNt + 24 + 108, 16);   // NumberOfRvaAndSizes
  }

  // Adds a debug entry; returns the GUID's first byte value used.
  void AddEntry(uint32_t type, const std::string& name, uint32_t age,
                uint8_t guid_byte, bool rsds = true) {
    // Entry i lives at 0x400 + 28*i and its record at 0x500 + 0x100*i; the record is 24 header
    // bytes plus the name, with no NUL added.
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
    // Directory entry 6 is rewritten on each call so its size covers every entry added so far.
    Put<uint32_t>(kNt + 24 + 112 + 8 * 6, kDebug);
    Put<uint32_t>(kNt + 24 + 112 + 8 * 6 + 4, 28 * entries_);
  }

  template <typename T>
  void Put(uint32_t offset, T value) {
    std::memcpy(&image_[offset], &value, sizeof(value));
  }

  const void* base() const { return image_.data(); }
  size_t size() const { return image_.size(); }
  const std::vector<uint8_t>& bytes() const { return image_; }

 private:
  std::vector<uint8_t> image_;
  uint32_t entries_ = 0;
};

// A copy of some bytes that ends exactly where a page without access
// begins, so that a read past the end faults.
class GuardedCopy {
 public:
  GuardedCopy(const std::vector<uint8_t>& bytes, size_t size) : size_(size) {
    const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    // Whole pages for size plus one guard page; with 4096-byte pages and size 0x1000 that is 8192
    // bytes.
    length_ = (size + page - 1) / page * page + page;
    void* mapping = mmap(nullptr, length_, PROT_READ | PROT_WRITE,
                         MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    EXPECT_NE(mapping, MAP_FAILED);
    mapping_ = static_cast<uint8_t*>(mapping);
    uint8_t* guard = mapping_ + length_ - page;
    EXPECT_EQ(mprotect(guard, page, PROT_NONE), 0);
    // The copy ends exactly at the guard page, so begin_ need not be page-aligned.
    begin_ = guard - size;
    // A size below the image's copies only its first size bytes.
    std::memcpy(begin_, bytes.data(), std::min(size, bytes.size()));
  }
  GuardedCopy(const GuardedCopy&) = delete;
  GuardedCopy& operator=(const GuardedCopy&) = delete;
  ~GuardedCopy() { munmap(mapping_, length_); }

  PEImage image() const { return PEImage(begin_, size_); }

 private:
  size_t size_;
  size_t length_ = 0;
  uint8_t* mapping_ = nullptr;
  uint8_t* begin_ = nullptr;
};

TEST(PEImageTest, HeadersAndAddresses) {
  ImageBuilder builder;
  PEImage image(builder.base(), builder.size());
  const auto* base = static_cast<const uint8_t*>(builder.base());
  EXPECT_EQ(image.GetNTHeaders(), base + ImageBuilder::kNt);
  EXPECT_EQ(image.RVAToAddr(0), nullptr);
  EXPECT_EQ(image.RVAToAddr(0x10), base + 0x10);
  EXPECT_EQ(image.RVAToAddr(0xFFF), base + 0xFFF);
  // 0xFFF is the image's last byte; 0x1000 is one past it.
  EXPECT_EQ(image.RVAToAddr(0x1000), nullptr);
  EXPECT_EQ(image.RVAToAddr(0xFFFFFFFF), nullptr);
}

TEST(PEImageTest, FirstCodeViewRecordWins) {
  ImageBuilder builder;
  // Only the third entry is both CodeView and RSDS; the fourth shows the search stops at the first
  // match.
  builder.AddEntry(/*type=*/1, "coff.pdb", 1, 0x11);
  builder.AddEntry(2, "old.pdb", 2, 0x22, /*rsds=*/false);
  // The explicit length keeps the embedded NUL, so the name's length stops at 9.
  builder.AddEntry(2, std::string("setup.pdb\0junk", 14), 7, 0x33);
  builder.AddEntry(2, "later.pdb", 9, 0x44);
  PEImage image(builder.base(), builder.size());
  win32::GUID guid;
  uint32_t age = 0;
  const char* name = nullptr;
  size_t length = 0;
  ASSERT_TRUE(image.GetDebugId(&guid, &age, &name, &length));
  EXPECT_EQ(age, 7u);
  // Data1 is four bytes of 0x33.
  EXPECT_EQ(guid.Data1, 0x33333333u);
  EXPECT_EQ(std::string(name, length), "setup.pdb");
  // Every out parameter is optional.
  EXPECT_TRUE(image.GetDebugId(nullptr, nullptr, nullptr, nullptr));
}

TEST(PEImageTest, NameWithoutTerminatorTakesTheWholeRecord) {
  ImageBuilder builder;
  // The 32-byte record holds no NUL, so the name runs to its end.
  builder.AddEntry(2, "abcdefgh", 1, 0x55);
  const char* name = nullptr;
  size_t length = 0;
  ASSERT_TRUE(PEImage(builder.base(), builder.size())
                  .GetDebugId(nullptr, nullptr, &name, &length));
  EXPECT_EQ(std::string(name, length), "abcdefgh");
}

TEST(PEImageTest, NoDebugIdentity) {
  {
    ImageBuilder builder;  // no debug directory at all
    EXPECT_FALSE(PEImage(builder.base(), builder.size())
                     .GetDebugId(nullptr, nullptr, nullptr, nullptr));
  }
  {
    ImageBuilder builder;
    builder.AddEntry(2, "x.pdb", 1, 1);
    // Six entries stop short of the debug directory at index 6.
    builder.Put<uint32_t>(ImageBuilder::kNt + 24 + 108, 6);  // too few
    EXPECT_FALSE(PEImage(builder.base(), builder.size())
                     .GetDebugId(nullptr, nullptr, nullptr, nullptr));
  }
  {
    ImageBuilder builder;
    builder.AddEntry(2, "x.pdb", 1, 1);
    // 160 is below the 168 bytes that reach directory entry 6.
    builder.Put<uint16_t>(ImageBuilder::kNt + 20, 160);  // header too small
    EXPECT_FALSE(PEImage(builder.base(), builder.size())
                     .GetDebugId(nullptr, nullptr, nullptr, nullptr));
  }
  {
    ImageBuilder builder;
    builder.AddEntry(2, "", 1, 1);  // 24 bytes: shorter than a record
    EXPECT_FALSE(PEImage(builder.base(), builder.size())
                     .GetDebugId(nullptr, nullptr, nullptr, nullptr));
  }
}

// The headers come from a file: every offset and size in them is checked
// against the image, and one that reaches outside it means "no image".
TEST(PEImageTest, OffsetsOutsideTheImageAreNotAnImage) {
  constexpr uint32_t kNt = ImageBuilder::kNt;
  constexpr uint32_t kDirectory = kNt + 24 + 112 + 8 * 6;
  constexpr uint32_t kEntry = ImageBuilder::kDebug;
  struct Case {
    const char* what;
    uint32_t offset;
    uint32_t value;
    bool has_headers;
  };
  // 0x1000 - 16 leaves 16 bytes for NT headers that need 24; 0xFFFF as SizeOfOptionalHeader runs
  // past the end; 0x1000 - 20 leaves 20 bytes for a 28-byte directory, and 0x1000 - 8 leaves 8 for
  // a 33-byte record.
  const Case cases[] = {
      {"e_lfanew negative", 60, 0xFFFFFFFC, false},
      {"e_lfanew past the end", 60, 0x1000, false},
      {"e_lfanew far past the end", 60, 0x7FFFFFFF, false},
      {"NT headers across the end", 60, 0x1000 - 16, false},
      {"optional header past the end", kNt + 20, 0xFFFF, false},
      {"debug directory past the end", kDirectory, 0x2000, true},
      {"debug directory across the end", kDirectory, 0x1000 - 20, true},
      {"debug directory wrapping around", kDirectory, 0xFFFFFFF0, true},
      {"debug directory size past the end", kDirectory + 4, 0x10000, true},
      {"record past the end", kEntry + 20, 0x1000, true},
      {"record across the end", kEntry + 20, 0x1000 - 8, true},
      {"record size past the end", kEntry + 16, 0x1000, true},
      {"record size wrapping around", kEntry + 16, 0xFFFFFFF8, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ImageBuilder builder;
    builder.AddEntry(2, "setup.pdb", 1, 1);
    builder.Put<uint32_t>(c.offset, c.value);
    // Each case gets a fresh guarded copy, so a read past the end faults instead of reading
    // neighbouring memory.
    GuardedCopy copy(builder.bytes(), builder.size());
    const PEImage image = copy.image();
    // Only the first five cases break the headers; the rest keep them but fail in GetDebugId.
    EXPECT_EQ(image.GetNTHeaders() != nullptr, c.has_headers);
    EXPECT_FALSE(image.GetDebugId(nullptr, nullptr, nullptr, nullptr));
  }
}

// An image cut short anywhere has its debug identity only when the whole
// record is still inside it, and no cut makes a read reach past the end.
TEST(PEImageTest, TruncatedImages) {
  ImageBuilder builder;
  builder.AddEntry(2, "setup.pdb", 3, 0x44);
  // The record at 0x500 is 24 + 9 bytes long, so it ends at 0x521.
  const size_t record_end = ImageBuilder::kRecords + 24 + 9;
  // Every size from empty to 8 bytes past the record cuts through the headers, the directory or
  // the record in turn.
  for (size_t size = 0; size <= record_end + 8; ++size) {
    SCOPED_TRACE(size);
    GuardedCopy copy(builder.bytes(), size);
    const PEImage image = copy.image();
    // The headers need 0x80 + 24 + 240 = 0x188 bytes.
    EXPECT_EQ(image.GetNTHeaders() != nullptr,
              size >= ImageBuilder::kNt + 24 + 240);
    const char* name = nullptr;
    size_t length = 0;
    // Debug identity needs the record, which lies after the headers and the directory, so it alone
    // sets the cut-off.
    ASSERT_EQ(image.GetDebugId(nullptr, nullptr, &name, &length),
              size >= record_end);
    if (size >= record_end) {
      EXPECT_EQ(std::string(name, length), "setup.pdb");
    }
  }
}

}  // namespace
}  // namespace base::win
