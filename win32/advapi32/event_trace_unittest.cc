/*
 * Tests the in-process tracing flow end to end. A Provider object registers its static callback
 * with itself as the context, sessions are started and ended through the testing hooks, and the
 * callback records each request along with the session settings it reads back. TwoFieldEvent lays
 * out a header followed by two MOF fields that point at caller strings. The fixture clears all
 * sessions, registrations and injected faults around each test, so no state carries over between
 * tests.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "win32/advapi32/event_trace.h"
#include "win32/errors.h"
#include "win32/kernel32/last_error.h"
#include "win32/test/machine_access.h"

namespace win32 {
namespace {

constexpr GUID kProvider = {
    0x11223344, 0x5566, 0x7788, {1, 2, 3, 4, 5, 6, 7, 8}};
constexpr GUID kOther = {0x99, 0, 0, {0, 0, 0, 0, 0, 0, 0, 1}};

// What a provider's callback saw, as a provider would keep it.
struct Provider {
  std::vector<WMIDPREQUESTCODE> requests;
  TRACEHANDLE session = 0;
  UCHAR level = 0;
  ULONG flags = 0;

  // context is the Provider passed to RegisterTraceGuidsW. On an enable request the session is
  // read from the buffer and then used to query level and flags; any other request clears the
  // session.
  static ULONG Callback(WMIDPREQUESTCODE code, void* context, ULONG*,
                        void* buffer) {
    auto* self = static_cast<Provider*>(context);
    self->requests.push_back(code);
    if (code == WMI_ENABLE_EVENTS) {
      self->session = GetTraceLoggerHandle(buffer);
      self->level = GetTraceEnableLevel(self->session);
      self->flags = GetTraceEnableFlags(self->session);
    } else {
      self->session = 0;
    }
    return 0;
  }
};

struct TwoFieldEvent {
  EVENT_TRACE_HEADER header;
  MOF_FIELD fields[2];
};

TwoFieldEvent MakeEvent(const std::string& first, const std::string& second) {
  TwoFieldEvent event = {};
  // sizeof(TwoFieldEvent) is 48 + 2 × 16 = 80, which TraceEvent reads as exactly two fields.
  event.header.Size = sizeof(event);
  event.header.Flags = WNODE_FLAG_TRACED_GUID | WNODE_FLAG_USE_MOF_PTR;
  event.header.Class.Type = 12;
  event.header.Class.Level = 3;
  // kOther differs from the session's provider, and TraceEvent accepts the event anyway.
  event.header.Guid = kOther;
  // DataPtr holds the string's address, so both strings must outlive every TraceEvent call made
  // with this event.
  event.fields[0] = {reinterpret_cast<uintptr_t>(first.data()),
                     static_cast<ULONG>(first.size()), 0};
  event.fields[1] = {reinterpret_cast<uintptr_t>(second.data()),
                     static_cast<ULONG>(second.size()), 0};
  return event;
}

class EventTraceTest : public testing::Test {
 protected:
  void SetUp() override { ResetEventTracingForTesting(); }
  void TearDown() override {
    ResetEventTracingForTesting();
    fault::ClearAll();
  }
};

TEST_F(EventTraceTest, SessionEnablesCapturesAndDisables) {
  Provider provider;
  TRACEHANDLE registration = 0;
  ASSERT_EQ(ERROR_SUCCESS,
            RegisterTraceGuidsW(&Provider::Callback, &provider, &kProvider, 1,
                                nullptr, nullptr, nullptr, &registration));
  EXPECT_NE(0u, registration);
  // Registering while no session exists sends nothing.
  EXPECT_TRUE(provider.requests.empty());

  // A session for another provider does not reach this one.
  EnableTraceForTesting(kOther, 5, 0);
  EXPECT_TRUE(provider.requests.empty());

  const TRACEHANDLE session = EnableTraceForTesting(kProvider, 4, 2);
  ASSERT_EQ(1u, provider.requests.size());
  EXPECT_EQ(session, provider.session);
  EXPECT_EQ(4, provider.level);
  EXPECT_EQ(2u, provider.flags);

  const std::string first = "abc";
  // The embedded zero checks that fields are copied by length, not up to a terminator.
  const std::string second("x\0y", 3);
  TwoFieldEvent event = MakeEvent(first, second);
  EXPECT_EQ(ERROR_SUCCESS, TraceEvent(session, &event.header));
  const auto events = CapturedTraceEventsForTesting(session);
  ASSERT_EQ(1u, events.size());
  EXPECT_EQ(12, events[0].type);
  EXPECT_EQ(3, events[0].level);
  EXPECT_EQ(sizeof(TwoFieldEvent), events[0].size);
  EXPECT_EQ((std::vector<std::string>{first, second}), events[0].fields);

  EXPECT_TRUE(DisableTraceForTesting(session));
  EXPECT_EQ(
      (std::vector<WMIDPREQUESTCODE>{WMI_ENABLE_EVENTS, WMI_DISABLE_EVENTS}),
      provider.requests);
  // The session has already ended, so a second disable returns false.
  EXPECT_FALSE(DisableTraceForTesting(session));
  // An ended session takes no events and answers no queries; what it got
  // stays readable.
  EXPECT_EQ(ERROR_INVALID_HANDLE, TraceEvent(session, &event.header));
  // Cleared first, so the expectation proves that GetTraceEnableLevel set the error itself.
  SetLastError(0);
  EXPECT_EQ(0, GetTraceEnableLevel(session));
  EXPECT_EQ(ERROR_INVALID_HANDLE, GetLastError());
  EXPECT_EQ(1u, CapturedTraceEventsForTesting(session).size());

  EXPECT_EQ(ERROR_SUCCESS, UnregisterTraceGuids(registration));
  // The handle is gone after the first unregister.
  EXPECT_EQ(ERROR_INVALID_HANDLE, UnregisterTraceGuids(registration));
}

TEST_F(EventTraceTest, ProviderRegisteringDuringSessionIsEnabledAtOnce) {
  const TRACEHANDLE session = EnableTraceForTesting(kProvider, 2, 1);
  Provider provider;
  TRACEHANDLE registration = 0;
  ASSERT_EQ(ERROR_SUCCESS,
            RegisterTraceGuidsW(&Provider::Callback, &provider, &kProvider, 1,
                                nullptr, nullptr, nullptr, &registration));
  // The enable request reaches the callback inside RegisterTraceGuidsW, before the call returns.
  EXPECT_EQ(session, provider.session);
  EXPECT_EQ(2, provider.level);
  EXPECT_EQ(1u, provider.flags);
  // After unregistering, ending the session sends nothing.
  UnregisterTraceGuids(registration);
  DisableTraceForTesting(session);
  // Only the enable request was ever delivered.
  EXPECT_EQ(1u, provider.requests.size());
}

TEST_F(EventTraceTest, MalformedCallsFail) {
  // No provider is registered for this session, yet it still accepts events.
  const TRACEHANDLE session = EnableTraceForTesting(kProvider, 4, 0);
  TRACEHANDLE registration = 0;
  EXPECT_EQ(ERROR_INVALID_PARAMETER,
            RegisterTraceGuidsW(nullptr, nullptr, &kProvider, 1, nullptr,
                                nullptr, nullptr, &registration));

  EVENT_TRACE_HEADER short_header = {};
  // 40 is below the 48-byte minimum.
  short_header.Size = 40;
  EXPECT_EQ(ERROR_INVALID_PARAMETER, TraceEvent(session, &short_header));
  // A size that does not end on a whole field.
  const std::string first = "a", second = "b";  // The fields point here.
  TwoFieldEvent event = MakeEvent(first, second);
  // 68 bytes leave 20 after the header, which is not a whole 16-byte field.
  event.header.Size = sizeof(EVENT_TRACE_HEADER) + 20;
  EXPECT_EQ(ERROR_INVALID_PARAMETER, TraceEvent(session, &event.header));
  event.header.Size = sizeof(event);
  // With the well-formed size restored, only the unknown handle fails, and none of the failed
  // calls captured anything.
  EXPECT_EQ(ERROR_INVALID_HANDLE, TraceEvent(session + 1000, &event.header));
  EXPECT_TRUE(CapturedTraceEventsForTesting(session).empty());

  WNODE_HEADER unknown = {};
  unknown.HistoricalContext = session + 1000;
  SetLastError(0);
  EXPECT_EQ(0u, GetTraceLoggerHandle(&unknown));
  EXPECT_EQ(ERROR_INVALID_HANDLE, GetLastError());

  // The injected fault wins even for a known session, and its code becomes the last error.
  fault::Inject("GetTraceLoggerHandle", ERROR_NOT_FOUND);
  WNODE_HEADER known = {};
  known.HistoricalContext = session;
  EXPECT_EQ(0u, GetTraceLoggerHandle(&known));
  EXPECT_EQ(ERROR_NOT_FOUND, GetLastError());
}

}  // namespace
}  // namespace win32
