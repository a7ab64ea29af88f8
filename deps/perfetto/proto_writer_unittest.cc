/*
 * Checks that ProtoMessage output, including nested, scattered and negative fields, parses back
 * through ParseProto; that malformed input is refused; and that the per-thread interning state
 * numbers from one, is separate for each thread and restarts after ClearIncrementalState.
 */
#include <thread>

#include <gtest/gtest.h>

#include "deps/perfetto/proto_writer.h"
#include "deps/perfetto/track_event.h"

namespace perfetto {
namespace {

TEST(ProtoWriterTest, NestedMessagesReadBack) {
  std::string buffer;
  {
    // The block ends root's life before the parse, so its destructor has finished the buffer.
    ProtoMessage root(&buffer);
    root.AppendVarInt(1, 300);
    ProtoMessage* nested = root.BeginNested(4);
    nested->AppendString(2, "file.cc");
    // The inner message is never named; -2 is written as a ten-byte varint.
    nested->BeginNested(7)->AppendSignedVarInt(1, -2);
    // The next field of the root closes both nested messages.
    root.AppendDouble(3, 1.5);
  }
  const auto fields = ParseProto(buffer);
  ASSERT_TRUE(fields);
  ASSERT_EQ(fields->size(), 3u);
  EXPECT_EQ((*fields)[0].number, 1u);
  EXPECT_EQ((*fields)[0].integer, 300u);
  EXPECT_EQ((*fields)[1].number, 4u);
  // A double uses wire type 1, fixed64.
  EXPECT_EQ((*fields)[2].wire_type, 1u);

  const auto nested = ParseProto((*fields)[1].bytes);
  ASSERT_TRUE(nested);
  ASSERT_EQ(nested->size(), 2u);
  EXPECT_EQ((*nested)[0].bytes, "file.cc");
  const auto inner = ParseProto((*nested)[1].bytes);
  ASSERT_TRUE(inner);
  // Casting the 64-bit value back recovers -2.
  EXPECT_EQ(static_cast<int64_t>((*inner)[0].integer), -2);
}

TEST(ProtoWriterTest, ScatteredBytesFormOneField) {
  const uint8_t first[] = {'a', 'b'};
  const uint8_t second[] = {'c'};
  std::string buffer;
  ProtoMessage message(&buffer);
  const size_t size = message.AppendScatteredBytes(
      9, {{first, first + 2}, {second, second + 1}});
  // The buffer started empty, so the field's size is the whole buffer: key, length 3 and "abc", 5
  // bytes.
  EXPECT_EQ(size, buffer.size());
  const auto fields = ParseProto(buffer);
  ASSERT_TRUE(fields);
  ASSERT_EQ(fields->size(), 1u);
  EXPECT_EQ((*fields)[0].number, 9u);
  EXPECT_EQ((*fields)[0].bytes, "abc");
}

TEST(ProtoWriterTest, MalformedInputIsRefused) {
  const std::string cases[] = {
      std::string("\x0a\x05", 2) + "ab",  // length past the end
      std::string("\x08", 1),             // varint cut short
      std::string("\x0b", 1),             // unknown wire type
  };
  // Each case must give nullopt, not a partial list.
  for (const std::string& data : cases) EXPECT_FALSE(ParseProto(data));
}

TEST(IncrementalStateTest, IidsStartAtOneAndRestartWhenCleared) {
  // Fetching before the clear gives the thread older state, so the checks below show that clearing
  // replaced it.
  IncrementalState* state = TrackEvent::GetIncrementalState();
  TracingSession::ClearIncrementalState();
  state = TrackEvent::GetIncrementalState();
  // Pairs are (iid, newly admitted): "a" gets 1 and "b" gets 2, and "a" again gets 1 but is not
  // new.
  EXPECT_EQ(state->log_message_bodies.Intern("a"),
            std::make_pair(uint64_t{1}, true));
  EXPECT_EQ(state->log_message_bodies.Intern("b"),
            std::make_pair(uint64_t{2}, true));
  EXPECT_EQ(state->log_message_bodies.Intern("a"),
            std::make_pair(uint64_t{1}, false));
  // Each thread interns on its own.
  std::thread([] {
    // A new thread starts with empty state, so "b" is first there and gets 1.
    EXPECT_EQ(
        TrackEvent::GetIncrementalState()->log_message_bodies.Intern("b").first,
        1u);
  }).join();
  TracingSession::ClearIncrementalState();
  state = TrackEvent::GetIncrementalState();
  // The clear dropped the old index, so "b" is now first again.
  EXPECT_EQ(state->log_message_bodies.Intern("b").first, 1u);
}

}  // namespace
}  // namespace perfetto
