/*
 * Tests the interning helpers, the proto path of convertable trace arguments, and the counter
 * macro. The interning tests start a tracing session on one builtin category and emit events whose
 * callbacks intern values. They then stop the session and parse each event's raw interned-data and
 * track-event bytes with the two local helpers. This checks field numbers, iids and which event
 * carried each new entry.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/location.h"
#include "base/trace_event/interned_args.h"
#include "base/trace_event/trace_arguments.h"
#include "base/trace_event/trace_event.h"
#include "base/trace_event/unsymbolized_source_location.h"
#include "deps/perfetto/traced_value.h"

namespace base::trace_event {
namespace {

using perfetto::ProtoField;

// Returns the top-level fields of serialized bytes. When the bytes do not parse, it fails the
// current test and returns an empty list.
std::vector<ProtoField> Parse(const std::string& bytes) {
  auto fields = perfetto::ParseProto(bytes);
  EXPECT_TRUE(fields);
  return fields ? *fields : std::vector<ProtoField>();
}

std::vector<uint32_t> Numbers(const std::vector<ProtoField>& fields) {
  std::vector<uint32_t> numbers;
  for (const ProtoField& field : fields) numbers.push_back(field.number);
  return numbers;
}

// Each case drops one optional input. The expected numbers show that field 1, the iid, is always
// written; fields 2 and 3 are written only for non-null names, and field 4 only for a non-zero
// line.
TEST(InternedArgsTest, SourceLocationWritesTheFieldsItHas) {
  struct {
    SourceLocationRecord record;
    std::vector<uint32_t> fields;
  } cases[] = {
      {{"Run", "base/run.cc", 12}, {1, 2, 3, 4}},
      {{"Run", "base/run.cc", 0}, {1, 2, 3}},  // line 0 is left out
      {{nullptr, "base/run.cc", 0}, {1, 2}},
      {{nullptr, nullptr, 7}, {1, 4}},
  };
  for (const auto& c : cases) {
    std::string bytes;
    {
      // Scoped so that the message is destroyed before |bytes| is parsed.
      perfetto::ProtoMessage interned(&bytes);
      WriteInternedSourceLocation(&interned, 5, c.record);
    }
    const auto entries = Parse(bytes);
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].number, kInternedSourceLocations);
    const auto fields = Parse(entries[0].bytes);
    EXPECT_EQ(Numbers(fields), c.fields);
    // The first field is the iid passed in, 5.
    EXPECT_EQ(fields[0].integer, 5u);
  }
}

TEST(InternedArgsTest, EventsInternLocationsAndBodiesOnce) {
  perfetto::TracingSession session(BuiltinTraceCategories::Registry(), {"log"});
  const Location location =
      Location::CreateForTesting("Write", "base/log.cc", 30, nullptr);
  // The bodies are first, second, first: the repeated body must reuse its iid, and the single
  // location is interned by the first event only.
  for (const char* body : {"first", "second", "first"}) {
    TRACE_EVENT_INSTANT(
        "log", "LogMessage", [&](perfetto::EventContext& context) {
          // 21 is kTrackEventLogMessage; field 1 holds the location iid and field 2 the body iid.
          perfetto::ProtoMessage* message = context.event()->BeginNested(21);
          message->AppendVarInt(1, InternSourceLocation(context, location));
          message->AppendVarInt(2, InternLogMessageBody(context, body));
        });
  }
  session.Stop();
  const auto events = session.ReadEvents();
  ASSERT_EQ(events.size(), 3u);
  const uint64_t expected_body_iids[] = {1, 2, 1};
  // Interned entries per event: 2 for the first (the location and "first"), 1 for the second
  // ("second", iid 2), and 0 for the third, whose body and location are both already known.
  const size_t expected_interned[] = {2, 1, 0};
  for (size_t i = 0; i < events.size(); ++i) {
    // The track-event bytes hold one nested log message, so parsing its bytes a second time
    // reaches the two iid fields.
    const auto message =
        Parse(Parse(events[i].args.track_event_fields)[0].bytes);
    EXPECT_EQ(message[0].integer, 1u) << i;  // the one location
    EXPECT_EQ(message[1].integer, expected_body_iids[i]) << i;
    EXPECT_EQ(Parse(events[i].args.interned_data).size(), expected_interned[i])
        << i;
  }
  const auto first = Parse(events[0].args.interned_data);
  // The location entry comes before the body entry because the callback interns the location
  // first.
  EXPECT_EQ(Numbers(first), (std::vector<uint32_t>{kInternedSourceLocations,
                                                   kInternedLogMessageBody}));
  const auto body = Parse(first[1].bytes);
  // Field 2 of the body entry holds the text.
  EXPECT_EQ(body[1].bytes, "first");
}

// Two distinct functions give two code addresses inside this test's own module.
void SomeCode() {}
void OtherCode() {}

TEST(InternedArgsTest, UnsymbolizedLocationsWriteTheirMappingOnce) {
  perfetto::TracingSession session(BuiltinTraceCategories::Registry(),
                                   {"toplevel.flow"});
  // Two uses of one address, a second address, and 0, which is expected to lie in no module and so
  // gets no iid and writes nothing.
  const uintptr_t addresses[] = {reinterpret_cast<uintptr_t>(&SomeCode),
                                 reinterpret_cast<uintptr_t>(&SomeCode),
                                 reinterpret_cast<uintptr_t>(&OtherCode), 0};
  std::vector<std::optional<uint64_t>> iids;
  for (uintptr_t address : addresses) {
    TRACE_EVENT_INSTANT(
        "toplevel.flow", "Posted", [&](perfetto::EventContext& context) {
          iids.push_back(InternUnsymbolizedSourceLocation(context, address));
        });
  }
  session.Stop();
  const auto events = session.ReadEvents();
  ASSERT_EQ(events.size(), 4u);
  EXPECT_EQ(iids[0], 1u);
  EXPECT_EQ(iids[1], 1u);
  EXPECT_EQ(iids[2], 2u);
  EXPECT_EQ(iids[3], std::nullopt);  // outside every module

  const auto first = Parse(events[0].args.interned_data);
  // The first use writes the module's build id, path and mapping before the location itself, in
  // that order. Later locations in the same module reuse that mapping, so the third event writes
  // only its own location entry.
  EXPECT_EQ(Numbers(first),
            (std::vector<uint32_t>{kInternedBuildIds, kInternedMappingPaths,
                                   kInternedMappings,
                                   kInternedUnsymbolizedSourceLocations}));
  const auto location = Parse(first[3].bytes);
  EXPECT_EQ(location[0].integer, 1u);  // iid
  EXPECT_EQ(location[1].integer, 1u);  // mapping
  // Both locations are stored relative to mapping 1, so the difference between their offsets must
  // equal the distance between the two functions.
  const uint64_t relative_some = location[2].integer;
  EXPECT_TRUE(events[1].args.interned_data.empty());
  const auto third = Parse(events[2].args.interned_data);
  ASSERT_EQ(Numbers(third),
            std::vector<uint32_t>{kInternedUnsymbolizedSourceLocations});
  const auto other = Parse(third[0].bytes);
  EXPECT_EQ(other[1].integer, 1u);
  EXPECT_EQ(static_cast<int64_t>(other[2].integer - relative_some),
            reinterpret_cast<intptr_t>(&OtherCode) -
                reinterpret_cast<intptr_t>(&SomeCode));
  EXPECT_TRUE(events[3].args.interned_data.empty());
}

// Gives only the JSON form, so Add writes it under the legacy JSON value field.
class JsonOnly : public ConvertableToTraceFormat {
 public:
  void AppendAsTraceFormat(std::string* out) const override {
    *out += "{\"a\":1}";
  }
};

// Also gives a proto form, split across two buffers and finalized under field 8. Add must use this
// form instead of the JSON.
class WithProto : public JsonOnly {
 public:
  bool AppendToProto(TraceArgumentProtoAppender* appender) const override {
    appender->AddBuffer(bytes_, bytes_ + 2);
    appender->AddBuffer(bytes_ + 2, bytes_ + 3);
    appender->Finalize(8);
    return true;
  }

 private:
  const uint8_t bytes_[3] = {0x10, 0x05, 0x18};
};

TEST(ConvertableToTraceFormatTest, ProtoFormWinsOverJson) {
  std::string json_annotation;
  {
    perfetto::ProtoMessage annotation(&json_annotation);
    JsonOnly().Add(&annotation);
  }
  const auto json_fields = Parse(json_annotation);
  ASSERT_EQ(json_fields.size(), 1u);
  EXPECT_EQ(json_fields[0].number, perfetto::kDebugAnnotationLegacyJsonValue);
  EXPECT_EQ(json_fields[0].bytes, "{\"a\":1}");

  std::string proto_annotation;
  {
    perfetto::ProtoMessage annotation(&proto_annotation);
    WithProto().Add(&annotation);
  }
  const auto proto_fields = Parse(proto_annotation);
  ASSERT_EQ(proto_fields.size(), 1u);
  EXPECT_EQ(proto_fields[0].number, 8u);
  // The two buffers arrive joined in order as one field-8 payload.
  EXPECT_EQ(proto_fields[0].bytes, std::string("\x10\x05\x18", 3));
}

TEST(TraceCounterTest, CountersCostNothingWhileOff) {
  int evaluations = 0;
  auto value = [&] {
    ++evaluations;
    return 3;
  };
  // While the category is off, the value expression must not run. Once the session enables "base",
  // it runs once and is recorded as 3.0.
  TRACE_COUNTER("base", "Pending", value());
  EXPECT_EQ(evaluations, 0);
  perfetto::TracingSession session(BuiltinTraceCategories::Registry(),
                                   {"base"});
  TRACE_COUNTER("base", "Pending", value());
  session.Stop();
  const auto events = session.ReadEvents();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].type, perfetto::EventType::kCounter);
  EXPECT_EQ(events[0].args.counter_value, 3.0);
}

}  // namespace
}  // namespace base::trace_event
