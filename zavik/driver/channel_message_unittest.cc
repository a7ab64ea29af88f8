/*
 * Checks ChannelMessage's byte layout, growth, handle table and Deserialize refusals, reading
 * fields through At16 and At32 at byte offsets of the data span. Handles are real events from
 * NewEvent. OpenHandleCountForTesting, taken before and after, shows whether a message or a
 * refused Deserialize closed every handle it was given. Death tests cover the CHECKs in the
 * constructor and in AttachHandlesInTransit.
 */
#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include "win32/kernel32/handles.h"
#include "win32/kernel32/synch.h"
#include "zavik/driver/channel_message.h"

namespace zavik::driver {
namespace {

uint16_t At16(std::span<const uint8_t> d, size_t at) {
  uint16_t v;
  std::memcpy(&v, d.data() + at, 2);
  return v;
}
uint32_t At32(std::span<const uint8_t> d, size_t at) {
  uint32_t v;
  std::memcpy(&v, d.data() + at, 4);
  return v;
}

PlatformHandle NewEvent() {
  return PlatformHandle(base::win::ScopedHandle(
      win32::CreateEventW(nullptr, win32::TRUE, win32::FALSE, nullptr)));
}

TEST(ChannelMessageTest, LayoutBySlotCount) {
  struct Case {
    size_t payload, slots;
    uint16_t header_bytes;
  } cases[] = {{24, 1, 24}, {10, 3, 32}, {0, 0, 16}, {5, 2, 24}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.slots);
    auto m = CreateChannelMessage(c.payload, c.slots);
    const auto d = m->Data();
    EXPECT_EQ(d.size(), c.header_bytes + c.payload);
    EXPECT_EQ(At32(d, 0), c.header_bytes + c.payload);
    EXPECT_EQ(At16(d, 4), c.header_bytes);
    EXPECT_EQ(At16(d, 6), 1);
    // No handles are attached yet, so the count stays zero while every slot holds 0xFFFFFFFF.
    EXPECT_EQ(At16(d, 8), 0);
    EXPECT_EQ(m->Payload(), m->Header() + c.header_bytes);
    EXPECT_EQ(m->PayloadCapacity(), c.payload);
    for (size_t i = 0; i < c.slots; ++i) {
      EXPECT_EQ(At32(d, 16 + 4 * i), 0xFFFFFFFFu);
    }
    EXPECT_FALSE(m->HasHandles());
  }
}

TEST(ChannelMessageTest, LegacyHeader) {
  // A 4-byte payload behind the 8-byte legacy header makes a 12-byte message.
  ChannelMessage m(4, 4, 0, 0);
  EXPECT_TRUE(m.IsLegacy());
  EXPECT_EQ(m.Data().size(), 12u);
  EXPECT_EQ(At32(m.Data(), 0), 12u);
  EXPECT_EQ(At16(m.Data(), 4), 0);
  EXPECT_EQ(m.Payload(), m.Header() + 8);
  EXPECT_FALSE(m.HasHandles());
  // An empty vector matches the legacy count of 0.
  m.AttachHandles({});
}

TEST(ChannelMessageDeathTest, RefusedConstructions) {
  // A legacy header has no room for in-band handle slots.
  EXPECT_DEATH(ChannelMessage(4, 4, 1, 0), "");
  // The 32-bit total must hold the message.
  EXPECT_DEATH(CreateChannelMessage(size_t{0xFFFFFFFF}, 0), "");
  auto m = CreateChannelMessage(0, 0);
  std::vector<PlatformHandle> one;
  one.push_back(NewEvent());
  // A message with no slots cannot take one handle.
  EXPECT_DEATH(m->AttachHandles(std::move(one)), "");
}

TEST(ChannelMessageTest, GrowPayload) {
  // The header is 16 + 8 = 24, with 8 bytes of room. Growing to 6 fits and keeps the buffer, 9
  // doubles the room to 16, and 100 exceeds 32, so the room becomes exactly 100.
  auto m = CreateChannelMessage(8, 1);
  std::memcpy(m->Payload(), "abcdefgh", 8);
  const uint8_t* before = m->Header();
  ASSERT_TRUE(m->GrowPayload(6));
  EXPECT_EQ(m->Header(), before);
  EXPECT_EQ(m->PayloadCapacity(), 8u);
  EXPECT_EQ(At32(m->Data(), 0), 24u + 6);
  ASSERT_TRUE(m->GrowPayload(9));
  EXPECT_EQ(m->PayloadCapacity(), 16u);
  EXPECT_EQ(At32(m->Data(), 0), 24u + 9);
  EXPECT_EQ(std::memcmp(m->Payload(), "abcdef", 6), 0);
  // The copy into the grown buffer kept the unused slot's 0xFFFFFFFF.
  EXPECT_EQ(At32(m->Data(), 16), 0xFFFFFFFFu);
  ASSERT_TRUE(m->GrowPayload(100));
  EXPECT_EQ(m->PayloadCapacity(), 100u);
}

TEST(ChannelMessageTest, AttachWritesValuesAndZeroesRest) {
  const size_t open_before = win32::OpenHandleCountForTesting();
  {
    auto m = CreateChannelMessage(0, 4);
    std::vector<PlatformHandle> handles;
    handles.push_back(NewEvent());
    handles.push_back(NewEvent());
    // Read before the handles are moved into the message; the test expects each slot to hold the
    // low 32 bits of its local handle.
    const uint32_t v0 =
        static_cast<uint32_t>(reinterpret_cast<uintptr_t>(handles[0].value()));
    const uint32_t v1 =
        static_cast<uint32_t>(reinterpret_cast<uintptr_t>(handles[1].value()));
    m->AttachHandles(std::move(handles));
    EXPECT_TRUE(m->HasHandles());
    EXPECT_EQ(At16(m->Data(), 8), 2);
    EXPECT_EQ(At32(m->Data(), 16), v0);
    EXPECT_EQ(At32(m->Data(), 20), v1);
    // The two unused slots of four were zeroed by the attach, not left at 0xFFFFFFFF.
    EXPECT_EQ(At32(m->Data(), 24), 0u);
    EXPECT_EQ(At32(m->Data(), 28), 0u);
    EXPECT_EQ(win32::OpenHandleCountForTesting(), open_before + 2);
  }
  // The message closes what it still holds.
  EXPECT_EQ(win32::OpenHandleCountForTesting(), open_before);
}

// A two-slot message with header 24, total 28 and payload "wxyz". The count byte at offset 8 is
// set to |handles| so each case can pair it with that many events.
std::vector<uint8_t> GoodBytes(size_t handles) {
  auto m = CreateChannelMessage(4, 2);
  std::memcpy(m->Payload(), "wxyz", 4);
  std::vector<uint8_t> bytes(m->Data().begin(), m->Data().end());
  bytes[8] = static_cast<uint8_t>(handles);
  return bytes;
}

TEST(ChannelMessageTest, DamagedMessagesAreRefusedWithoutLeaks) {
  struct Case {
    const char* what;
    std::vector<uint8_t> bytes;
    size_t handles;
  };
  std::vector<Case> cases;
  cases.push_back({"too short", {1, 2, 3}, 0});
  {
    auto b = GoodBytes(1);
    b[0] += 1;  // total beyond the bytes
    cases.push_back({"total too large", b, 1});
  }
  {
    auto b = GoodBytes(1);
    b.push_back(0);  // total short of the bytes
    cases.push_back({"trailing bytes", b, 1});
  }
  {
    auto b = GoodBytes(1);
    b[4] = 8;
    cases.push_back({"header below 16", b, 1});
  }
  {
    auto b = GoodBytes(1);
    b[4] = 40;
    cases.push_back({"header past total", b, 1});
  }
  {
    auto b = GoodBytes(1);
    // A header of 20 leaves a 4-byte table, not a multiple of 8.
    b[4] = 20;
    cases.push_back({"table not padded", b, 1});
  }
  // Three handles exceed the 8/4 = 2 slots.
  cases.push_back({"count past table", GoodBytes(3), 3});
  cases.push_back({"count differs from handles", GoodBytes(2), 1});
  {
    auto b = GoodBytes(1);
    b[12] = 1;
    cases.push_back({"reserved bytes set", b, 1});
  }
  {
    // A 12-byte legacy message announcing 2 handles at offset 4, while only 1 is given.
    std::vector<uint8_t> b = {12, 0, 0, 0, 2, 0, 0, 0, 1, 2, 3, 4};
    cases.push_back({"legacy count differs", b, 1});
  }
  for (Case& c : cases) {
    SCOPED_TRACE(c.what);
    const size_t open_before = win32::OpenHandleCountForTesting();
    std::vector<PlatformHandle> handles;
    for (size_t i = 0; i < c.handles; ++i) handles.push_back(NewEvent());
    EXPECT_EQ(ChannelMessage::Deserialize(c.bytes, std::move(handles)),
              nullptr);
    // An unchanged count shows each refusal closed the events it was handed.
    EXPECT_EQ(win32::OpenHandleCountForTesting(), open_before);
  }
}

TEST(ChannelMessageTest, WellMadeMessagesRoundTrip) {
  std::vector<PlatformHandle> handles;
  handles.push_back(NewEvent());
  auto m = ChannelMessage::Deserialize(GoodBytes(1), std::move(handles));
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->PayloadSize(), 4u);
  EXPECT_EQ(std::memcmp(m->Payload(), "wxyz", 4), 0);
  EXPECT_EQ(m->TakeHandles().size(), 1u);

  // Total 10, count 0 and type 0, then a 2-byte payload.
  const std::vector<uint8_t> legacy = {10, 0, 0, 0, 0, 0, 0, 0, 'h', 'i'};
  auto l = ChannelMessage::Deserialize(legacy, {});
  ASSERT_NE(l, nullptr);
  EXPECT_TRUE(l->IsLegacy());
  EXPECT_EQ(l->PayloadSize(), 2u);
}

}  // namespace
}  // namespace zavik::driver
