/*
 * Tests Pickle and PickleIterator: exact byte layouts, round trips of every field type, malformed
 * headers, short reads that end the iteration, the capacity growth sequence and the attachment
 * stubs.
 */
#include "base/pickle.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "base/strings/string_number_conversions.h"

namespace base {
namespace {

// Renders the whole record, header included, as hex, so layouts are compared byte for byte.
std::string Hex(const Pickle& pickle) {
  return HexEncode(pickle.data(), pickle.size());
}

std::vector<uint8_t> Bytes(std::initializer_list<uint8_t> bytes) {
  return std::vector<uint8_t>(bytes);
}

TEST(PickleTest, ByteLayout) {
  Pickle empty;
  EXPECT_EQ(Hex(empty), "00000000");

  Pickle pickle;
  pickle.WriteUInt32(1);
  pickle.WriteString("abc");
  EXPECT_EQ(Hex(pickle),
            "0C000000"    // payload size 12
            "01000000"    // 1
            "03000000"    // length 3
            "61626300");  // "abc" and one zero of padding

  Pickle fields;
  fields.WriteBool(true);
  fields.WriteInt(-2);
  fields.WriteInt64(0x0102030405060708);
  fields.WriteData(nullptr, 0);
  fields.WriteString("abcd");
  fields.WriteString("hello");
  // The size is 0x28 = 40: bool 4, int 4, int64 8, empty run 4, "abcd" 4+4 with no padding, and
  // "hello" 4+5 padded to 12.
  EXPECT_EQ(Hex(fields),
            "28000000"
            "01000000"
            "FEFFFFFF"
            "0807060504030201"
            "00000000"
            "04000000"
            "61626364"
            "05000000"
            "68656C6C6F000000");
}

TEST(PickleTest, ReadsBackWhatWasWritten) {
  Pickle pickle;
  pickle.WriteBool(false);
  pickle.WriteBool(true);
  pickle.WriteInt(-123456);
  pickle.WriteUInt32(0xFFFFFFFF);
  pickle.WriteInt64(-5000000000);
  // The run is length-prefixed, so the embedded zero byte survives the round trip.
  pickle.WriteString(std::string("a\0b", 3));
  pickle.WriteString("");

  PickleIterator iter(pickle);
  bool b1 = true, b2 = false;
  int i = 0;
  uint32_t u = 0;
  int64_t i64 = 0;
  std::string s1, s2 = "x";
  ASSERT_TRUE(iter.ReadBool(&b1));
  ASSERT_TRUE(iter.ReadBool(&b2));
  ASSERT_TRUE(iter.ReadInt(&i));
  ASSERT_TRUE(iter.ReadUInt32(&u));
  ASSERT_TRUE(iter.ReadInt64(&i64));
  ASSERT_TRUE(iter.ReadString(&s1));
  ASSERT_TRUE(iter.ReadString(&s2));
  EXPECT_FALSE(b1);
  EXPECT_TRUE(b2);
  EXPECT_EQ(i, -123456);
  EXPECT_EQ(u, 0xFFFFFFFFu);
  EXPECT_EQ(i64, -5000000000);
  EXPECT_EQ(s1, std::string("a\0b", 3));
  EXPECT_EQ(s2, "");
  EXPECT_TRUE(iter.ReachedEnd());
  // Once at the end, every later read fails.
  EXPECT_FALSE(iter.ReadInt(&i));
}

TEST(PickleTest, ReadDataPointsIntoTheBuffer) {
  // A hand-built record with an 8-byte payload. The returned pointer is inside this vector, 4
  // bytes past the run's own length field.
  const std::vector<uint8_t> bytes =
      Bytes({0x08, 0, 0, 0, 0x03, 0, 0, 0, 'x', 'y', 'z', 0});
  PickleIterator iter(bytes);
  const char* data = nullptr;
  size_t length = 0;
  ASSERT_TRUE(iter.ReadData(&data, &length));
  EXPECT_EQ(reinterpret_cast<const uint8_t*>(data), bytes.data() + 8);
  EXPECT_EQ(length, 3u);
}

TEST(PickleTest, HeadersThatDoNotFitGiveAnEmptyIterator) {
  const std::vector<uint8_t> kBad[] = {
      {},
      Bytes({0x00, 0x00, 0x00}),                    // shorter than a header
      Bytes({0x05, 0, 0, 0, 1, 2, 3, 4}),           // payload beyond the end
      Bytes({0xFF, 0xFF, 0xFF, 0xFF, 1, 2, 3, 4}),  // huge payload size
      Bytes({0x02, 0, 0, 0, 1, 2, 3, 4}),           // header of 6 bytes
  };
  for (const std::vector<uint8_t>& bytes : kBad) {
    PickleIterator iter(bytes);
    bool b;
    EXPECT_TRUE(iter.ReachedEnd());
    EXPECT_FALSE(iter.ReadBool(&b));
  }
  // A larger header is allowed when it keeps the payload aligned: the
  // payload is the last bytes.
  const std::vector<uint8_t> larger_header =
      Bytes({0x04, 0, 0, 0, 0xAA, 0xAA, 0xAA, 0xAA, 7, 0, 0, 0});
  PickleIterator iter(larger_header);
  int value = 0;
  ASSERT_TRUE(iter.ReadInt(&value));
  EXPECT_EQ(value, 7);
}

TEST(PickleTest, ShortReadsFailAndStayAtTheEnd) {
  Pickle pickle;
  pickle.WriteInt(1);
  PickleIterator iter(pickle);
  int64_t wide = 0;
  int narrow = 0;
  // ReadInt64 needs 8 bytes and only 4 are left, so it fails and moves to the end. The following
  // ReadInt then fails even though 4 bytes were there.
  EXPECT_FALSE(iter.ReadInt64(&wide));
  EXPECT_FALSE(iter.ReadInt(&narrow));

  // Lengths that are negative or run past the end.
  for (uint32_t length : {0xFFFFFFFFu, 5u}) {
    Pickle data;
    data.WriteUInt32(length);
    data.WriteInt(0);
    PickleIterator reader(data);
    const char* bytes;
    size_t size;
    EXPECT_FALSE(reader.ReadData(&bytes, &size)) << length;
    EXPECT_TRUE(reader.ReachedEnd());
  }

  // A bool needs only one byte; it then moves to the end.
  const std::vector<uint8_t> short_bool = Bytes({0x00, 0, 0, 0});
  PickleIterator empty(short_bool);
  bool b;
  EXPECT_FALSE(empty.ReadBool(&b));
}

TEST(PickleTest, CapacityGrowth) {
  Pickle pickle;
  EXPECT_EQ(pickle.capacity_after_header(), 64u);
  std::vector<size_t> capacities;
  // 1024 writes of 4 bytes fill exactly 4096 bytes, which shows the doubling from 64.
  for (int i = 0; i < 4096 / 4; ++i) {
    pickle.WriteUInt32(static_cast<uint32_t>(i));
    if (capacities.empty() ||
        capacities.back() != pickle.capacity_after_header()) {
      capacities.push_back(pickle.capacity_after_header());
    }
  }
  EXPECT_EQ(capacities,
            (std::vector<size_t>{64, 128, 256, 512, 1024, 2048, 4096}));
  // One more value past a full page grows to whole pages less 64 bytes.
  pickle.WriteUInt32(0);
  // Payload 4100 is past 4096, so capacity doubles to 8192, then whole pages less 64 give 8128.
  EXPECT_EQ(pickle.capacity_after_header(), 8128u);
  while (pickle.payload_size() < 8128) pickle.WriteUInt32(0);
  pickle.WriteUInt32(0);
  // Payload 8132 doubles 8128 to 16256, which rounds up to 16384, and less 64 is 16320.
  EXPECT_EQ(pickle.capacity_after_header(), 16320u);

  // A write larger than doubling takes what it needs, rounded up to 64.
  Pickle big;
  big.WriteData(std::vector<uint8_t>(4097, 0xAB));
  // The 4-byte length plus 4097 bytes padded to 4100 make 4104. Doubling 64 gives only 128, so
  // 4104 is rounded up to 64, which is 4160.
  EXPECT_EQ(big.payload_size(), 4104u);
  EXPECT_EQ(big.capacity_after_header(), 4160u);
  const uint8_t* tail = big.payload() + 4 + 4097;
  EXPECT_EQ(Bytes({tail[0], tail[1], tail[2]}), Bytes({0, 0, 0}));

  // Values written before the growth are still there.
  PickleIterator iter(pickle);
  int value = -1;
  ASSERT_TRUE(iter.ReadInt(&value));
  EXPECT_EQ(value, 0);
  ASSERT_TRUE(iter.ReadInt(&value));
  EXPECT_EQ(value, 1);
}

TEST(PickleTest, AttachmentsAreNotCarried) {
  Pickle pickle;
  auto attachment = std::make_shared<PickleAttachment>();
  EXPECT_FALSE(pickle.WriteAttachment(attachment));
  // A use count of 1 shows the pickle kept no reference to the attachment.
  EXPECT_EQ(attachment.use_count(), 1);
  PickleIterator iter(pickle);
  std::shared_ptr<PickleAttachment> read;
  EXPECT_FALSE(pickle.ReadAttachment(&iter, &read));
  EXPECT_FALSE(pickle.HasAttachments());
  EXPECT_EQ(GetPageSize(), 4096u);
}

}  // namespace
}  // namespace base
