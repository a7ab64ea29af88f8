/*
 * Exercises the core only through the table from GetZavikApi, with test::TestDriver as the driver.
 * PortalTest creates a node and one portal pair in SetUp and closes whatever is left in TearDown.
 * Tests that close or consume a_ or b_ set the field to 0 so TearDown skips it. Its Get helper
 * probes sizes first and then reads, and TrapTest logs every trap event into a global log for
 * checking. Together they cover ordering, partial and two-phase transfer, handles travelling in
 * parcels, closure, traps, merging, boxes and argument checks.
 */
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "zavik/api.h"
#include "zavik/api_object.h"
#include "zavik/test/test_driver.h"

namespace zavik {
namespace {

// A node with a pair of portals, and shorthands for the entry points.
class PortalTest : public ::testing::Test {
 protected:
  // Any failure here stops the test before it runs, since ASSERT returns from SetUp.
  void SetUp() override {
    ASSERT_EQ(
        api_->table->CreateNode(api_, driver_.driver(), 0, nullptr, &node_),
        kResultOk);
    OpenPair(&a_, &b_);
  }
  void TearDown() override {
    // A zero entry means the test already closed or gave away that portal.
    for (Handle h : {a_, b_}) {
      if (h) Close(h);
    }
    // The node is closed after its portals.
    Close(node_);
  }

  void OpenPair(Handle* a, Handle* b) {
    ASSERT_EQ(api_->table->OpenPortals(api_, node_, 0, nullptr, a, b),
              kResultOk);
  }
  Result Close(Handle h) { return api_->table->Close(api_, h, 0, nullptr); }
  Result Put(Handle portal, const std::string& data,
             std::vector<Handle> handles = {}) {
    // An empty vector may give a null data() with size 0, which Put accepts because the count is
    // zero.
    return api_->table->Put(api_, portal, data.data(), data.size(),
                            handles.data(), handles.size(), 0, nullptr);
  }
  // Takes the next parcel whole; its bytes and handles.
  Result Get(Handle portal, std::string* data,
             std::vector<Handle>* handles = nullptr) {
    size_t num_bytes = 0;
    size_t num_handles = 0;
    // The probe passes null buffers with zero sizes. A parcel with bytes or handles yields
    // ResourceExhausted and the needed sizes without being taken; for "one" that is 3 bytes and 0
    // handles.
    Result result =
        api_->table->Get(api_, portal, 0, nullptr, nullptr, &num_bytes, nullptr,
                         &num_handles, nullptr);
    if (result == kResultOk) {  // An empty parcel, taken by the probe.
      data->clear();
      if (handles) handles->clear();
    }
    // Every other result, including Unavailable, NotFound, AlreadyExists and the Ok just handled,
    // is passed straight back.
    if (result != kResultResourceExhausted) return result;
    data->assign(num_bytes, '\0');
    std::vector<Handle> received(num_handles);
    result =
        api_->table->Get(api_, portal, 0, nullptr, data->data(), &num_bytes,
                         received.data(), &num_handles, nullptr);
    // The received handles become the caller's, who must close them.
    if (handles) *handles = received;
    return result;
  }
  PortalStatus Status(Handle portal) {
    // Only size is set, which is enough to pass the 32-byte check; the other fields start at zero.
    PortalStatus status = {sizeof(status)};
    EXPECT_EQ(api_->table->QueryPortalStatus(api_, portal, 0, nullptr, &status),
              kResultOk);
    return status;
  }

  test::TestDriver driver_;
  const ZavikApi* api_ = GetZavikApi();
  Handle node_ = 0;
  Handle a_ = 0;
  Handle b_ = 0;
};

TEST_F(PortalTest, PutAndGetInOrder) {
  std::string data;
  // Nothing is queued yet and the peer is open, so the portal is unavailable rather than dead.
  EXPECT_EQ(Get(b_, &data), kResultUnavailable);
  EXPECT_EQ(Put(a_, "one"), kResultOk);
  EXPECT_EQ(Put(a_, ""), kResultOk);
  EXPECT_EQ(Put(b_, "back"), kResultOk);
  EXPECT_EQ(Put(a_, "three"), kResultOk);
  // b_ holds "one", "" and "three": 3 parcels and 3 + 0 + 5 = 8 bytes. "back" went the other way
  // and is not counted.
  const PortalStatus status = Status(b_);
  EXPECT_EQ(status.num_local_parcels, 3u);
  EXPECT_EQ(status.num_local_bytes, 8u);

  for (const char* expected : {"one", "", "three"}) {
    ASSERT_EQ(Get(b_, &data), kResultOk);
    EXPECT_EQ(data, expected);
  }
  ASSERT_EQ(Get(a_, &data), kResultOk);
  EXPECT_EQ(data, "back");
  EXPECT_EQ(Get(b_, &data), kResultUnavailable);
}

TEST_F(PortalTest, PartialGet) {
  ASSERT_EQ(Put(a_, "0123456789"), kResultOk);
  char buffer[4];
  size_t num_bytes = sizeof(buffer);
  // Without allow partial: the needed size comes back, nothing is taken.
  EXPECT_EQ(api_->table->Get(api_, b_, 0, nullptr, buffer, &num_bytes, nullptr,
                             nullptr, nullptr),
            kResultResourceExhausted);
  EXPECT_EQ(num_bytes, 10u);
  num_bytes = sizeof(buffer);
  EXPECT_EQ(api_->table->Get(api_, b_, kGetAllowPartial, nullptr, buffer,
                             &num_bytes, nullptr, nullptr, nullptr),
            kResultOk);
  EXPECT_EQ(num_bytes, 4u);
  EXPECT_EQ(std::string(buffer, 4), "0123");
  // The partial read consumed the whole parcel, not just the 4 bytes copied.
  EXPECT_EQ(Status(b_).num_local_parcels, 0u);
}

TEST_F(PortalTest, PortalsAndBoxesTravel) {
  Handle c, d;
  OpenPair(&c, &d);
  const DriverHandle blob = driver_.CreateBlob("payload");
  BoxContents contents = {sizeof(contents), kBoxDriverObject, 0, blob};
  Handle box;
  ASSERT_EQ(api_->table->Box(api_, node_, &contents, 0, nullptr, &box),
            kResultOk);

  // Both d and box leave the test with the parcel, so neither is closed here; what arrives are new
  // handles.
  ASSERT_EQ(Put(a_, "with handles", {d, box}), kResultOk);
  std::string data;
  std::vector<Handle> handles;
  ASSERT_EQ(Get(b_, &data, &handles), kResultOk);
  EXPECT_EQ(data, "with handles");
  ASSERT_EQ(handles.size(), 2u);

  // The portal still works from its new holder.
  ASSERT_EQ(Put(c, "through"), kResultOk);
  // handles[0] is the arrived end of the c–d pair, so data put on c reaches it.
  ASSERT_EQ(Get(handles[0], &data), kResultOk);
  EXPECT_EQ(data, "through");

  BoxContents out = {sizeof(out)};
  // A non-shallow unbox spends handles[1], leaving the blob with the test to close.
  ASSERT_EQ(api_->table->Unbox(api_, handles[1], 0, nullptr, &out), kResultOk);
  EXPECT_EQ(out.type, kBoxDriverObject);
  EXPECT_EQ(out.object, blob);
  EXPECT_EQ(driver_.BlobPayload(blob), "payload");
  EXPECT_EQ(driver_.CloseHandle(blob), kResultOk);
  Close(handles[0]);
  Close(c);
}

TEST_F(PortalTest, PutRefusesThePortalItselfAndItsPeer) {
  EXPECT_EQ(Put(a_, "x", {a_}), kResultInvalidArgument);
  EXPECT_EQ(Put(a_, "x", {b_}), kResultInvalidArgument);
  // Both refused puts left nothing queued.
  EXPECT_EQ(Status(b_).num_local_parcels, 0u);
}

TEST_F(PortalTest, PutAfterPeerClosedKeepsHandles) {
  Handle c, d;
  OpenPair(&c, &d);
  ASSERT_EQ(Close(b_), kResultOk);
  b_ = 0;
  // b_ had no parcels, so a_ is dead as soon as its peer closes.
  EXPECT_EQ(Status(a_).flags, kPortalStatusPeerClosed | kPortalStatusDead);
  // The failed put leaves c with the caller, as the next lines check.
  EXPECT_EQ(Put(a_, "late", {c}), kResultNotFound);
  // c is still the caller's.
  EXPECT_EQ(Put(c, "still mine"), kResultOk);
  std::string data;
  EXPECT_EQ(Get(d, &data), kResultOk);
  Close(c);
  Close(d);
}

TEST_F(PortalTest, ClosureAfterParcels) {
  ASSERT_EQ(Put(a_, "1"), kResultOk);
  ASSERT_EQ(Put(a_, "2"), kResultOk);
  ASSERT_EQ(Close(a_), kResultOk);
  a_ = 0;
  // Two parcels remain queued, so b_ is not yet dead.
  EXPECT_EQ(Status(b_).flags, kPortalStatusPeerClosed);
  std::string data;
  ASSERT_EQ(Get(b_, &data), kResultOk);
  EXPECT_EQ(Status(b_).flags, kPortalStatusPeerClosed);
  ASSERT_EQ(Get(b_, &data), kResultOk);
  EXPECT_EQ(Status(b_).flags, kPortalStatusPeerClosed | kPortalStatusDead);
  EXPECT_EQ(Get(b_, &data), kResultNotFound);
}

TEST_F(PortalTest, TwoPhasePut) {
  size_t num_bytes = 5;
  void* buffer = nullptr;
  Transaction put = 0;
  ASSERT_EQ(
      api_->table->BeginPut(api_, a_, 0, nullptr, &num_bytes, &buffer, &put),
      kResultOk);
  ASSERT_EQ(num_bytes, 5u);
  std::memcpy(buffer, "abc", 3);
  // More bytes than were reserved cannot be committed.
  EXPECT_EQ(api_->table->EndPut(api_, a_, put, 6, nullptr, 0, 0, nullptr),
            kResultInvalidArgument);
  ASSERT_EQ(api_->table->EndPut(api_, a_, put, 3, nullptr, 0, 0, nullptr),
            kResultOk);
  std::string data;
  ASSERT_EQ(Get(b_, &data), kResultOk);
  EXPECT_EQ(data, "abc");

  // An aborted put sends nothing.
  ASSERT_EQ(
      api_->table->BeginPut(api_, a_, 0, nullptr, &num_bytes, &buffer, &put),
      kResultOk);
  EXPECT_EQ(
      api_->table->EndPut(api_, a_, put, 0, nullptr, 0, kEndAbort, nullptr),
      kResultOk);
  // The first abort ended the transaction, so the same value is no longer accepted.
  EXPECT_EQ(
      api_->table->EndPut(api_, a_, put, 0, nullptr, 0, kEndAbort, nullptr),
      kResultInvalidArgument);
  EXPECT_EQ(Get(b_, &data), kResultUnavailable);
}

TEST_F(PortalTest, TwoPhaseGet) {
  ASSERT_EQ(Put(a_, "first"), kResultOk);
  ASSERT_EQ(Put(a_, "second"), kResultOk);
  const void* data = nullptr;
  size_t num_bytes = 0;
  Transaction get = 0;
  ASSERT_EQ(api_->table->BeginGet(api_, b_, 0, nullptr, &data, &num_bytes,
                                  nullptr, nullptr, &get),
            kResultOk);
  EXPECT_EQ(std::string(static_cast<const char*>(data), num_bytes), "first");
  // A second get of either kind waits for the first.
  Transaction other = 0;
  // The open get blocks a second two-phase get and a plain get alike.
  EXPECT_EQ(api_->table->BeginGet(api_, b_, 0, nullptr, &data, &num_bytes,
                                  nullptr, nullptr, &other),
            kResultAlreadyExists);
  std::string copy;
  EXPECT_EQ(Get(b_, &copy), kResultAlreadyExists);

  // Abort leaves the parcel to read again.
  ASSERT_EQ(api_->table->EndGet(api_, b_, get, kEndAbort, nullptr, nullptr),
            kResultOk);
  ASSERT_EQ(Get(b_, &copy), kResultOk);
  EXPECT_EQ(copy, "first");

  // Committed, the parcel is gone and can be held as a parcel object.
  ASSERT_EQ(api_->table->BeginGet(api_, b_, 0, nullptr, &data, &num_bytes,
                                  nullptr, nullptr, &get),
            kResultOk);
  Handle parcel = 0;
  // Committing with a parcel out-pointer hands the taken parcel back as its own handle.
  ASSERT_EQ(api_->table->EndGet(api_, b_, get, 0, nullptr, &parcel), kResultOk);
  ASSERT_NE(parcel, 0u);
  char buffer[16];
  num_bytes = sizeof(buffer);
  ASSERT_EQ(api_->table->Get(api_, parcel, 0, nullptr, buffer, &num_bytes,
                             nullptr, nullptr, nullptr),
            kResultOk);
  EXPECT_EQ(std::string(buffer, num_bytes), "second");
  // A parcel made on this node has nobody to reject it to.
  EXPECT_EQ(api_->table->Reject(api_, parcel, 7, 0, nullptr),
            kResultFailedPrecondition);
  Close(parcel);
  // The committed get removed "second", so the portal is empty.
  EXPECT_EQ(Status(b_).num_local_parcels, 0u);
}

struct TrapLog {
  std::vector<std::pair<uint64_t, uint32_t>> events;
  std::vector<PortalStatus> statuses;
};
// A TrapHandler gets only a context value, so the log is reached through this global. It is
// cleared only after TearDown, so removal events raised by TearDown's closes still land in the
// log.
TrapLog* g_trap_log = nullptr;

void RecordTrapEvent(const TrapEvent* event) {
  g_trap_log->events.emplace_back(event->context, event->flags);
  // The status is copied during the call so later checks do not rely on the pointer.
  g_trap_log->statuses.push_back(*event->status);
}

class TrapTest : public PortalTest {
 protected:
  void SetUp() override {
    PortalTest::SetUp();
    g_trap_log = &log_;
  }
  void TearDown() override {
    PortalTest::TearDown();
    g_trap_log = nullptr;
  }
  Result AddTrap(Handle portal, uint32_t flags, uint64_t context,
                 uint64_t min_parcels = 0, uint64_t min_bytes = 0,
                 uint32_t* satisfied = nullptr) {
    // Only size, flags and the two minimums are set; reserved stays 0.
    const TrapConditions conditions = {sizeof(conditions), flags, 0,
                                       min_parcels, min_bytes};
    return api_->table->Trap(api_, portal, &conditions, &RecordTrapEvent,
                             context, 0, nullptr, satisfied, nullptr);
  }
  TrapLog log_;
};

TEST_F(TrapTest, ConditionAlreadyMetIsNotInstalled) {
  ASSERT_EQ(Put(a_, "x"), kResultOk);
  uint32_t satisfied = 0;
  // The status record claims 48 bytes, more than the required 32; the call writes its own size of
  // 32 back.
  PortalStatus status = {48};
  const TrapConditions conditions = {sizeof(conditions),
                                     kTrapAboveMinLocalParcels, 0, 0, 0};
  EXPECT_EQ(api_->table->Trap(api_, b_, &conditions, &RecordTrapEvent, 1, 0,
                              nullptr, &satisfied, &status),
            kResultFailedPrecondition);
  EXPECT_EQ(satisfied, kTrapAboveMinLocalParcels);
  EXPECT_EQ(status.size, 32u);
  EXPECT_EQ(status.num_local_parcels, 1u);
  // With a minimum of 1, one queued parcel does not meet the condition, so the trap is installed.
  EXPECT_EQ(AddTrap(b_, kTrapAboveMinLocalParcels, 2, 1), kResultOk);
  EXPECT_TRUE(log_.events.empty());
}

TEST_F(TrapTest, EachConditionFires) {
  ASSERT_EQ(AddTrap(b_, kTrapNewLocalParcel, 1), kResultOk);
  ASSERT_EQ(AddTrap(b_, kTrapAboveMinLocalBytes, 2, 0, 4), kResultOk);
  ASSERT_EQ(AddTrap(b_, kTrapAboveMinLocalParcels, 3, 1), kResultOk);
  ASSERT_EQ(AddTrap(b_, kTrapPeerClosed, 4), kResultOk);
  ASSERT_EQ(AddTrap(b_, kTrapDead, 5), kResultOk);

  ASSERT_EQ(Put(a_, "abc"), kResultOk);  // New parcel; 3 bytes.
  ASSERT_EQ(log_.events.size(), 1u);
  EXPECT_EQ(
      log_.events[0],
      std::make_pair(uint64_t{1}, kTrapNewLocalParcel | kTrapWithinApiCall));
  ASSERT_EQ(Put(a_, "de"), kResultOk);  // 2 parcels, 5 bytes.
  // The second parcel brings b_ to 2 parcels and 5 bytes, past both minimums, so contexts 2 and 3
  // fire in that order.
  ASSERT_EQ(log_.events.size(), 3u);
  EXPECT_EQ(log_.events[1].first, 2u);
  EXPECT_EQ(log_.events[2].first, 3u);
  EXPECT_EQ(log_.statuses[2].num_local_bytes, 5u);

  ASSERT_EQ(Close(a_), kResultOk);
  a_ = 0;
  // Closing a_ with parcels still queued fires only the peer-closed trap; the portal is not dead
  // yet.
  ASSERT_EQ(log_.events.size(), 4u);
  EXPECT_EQ(log_.events[3].first, 4u);
  std::string data;
  ASSERT_EQ(Get(b_, &data), kResultOk);
  ASSERT_EQ(Get(b_, &data), kResultOk);
  // Taking the last parcel makes b_ dead, firing context 5.
  ASSERT_EQ(log_.events.size(), 5u);
  EXPECT_EQ(log_.events[4].first, 5u);
  EXPECT_EQ(log_.statuses[4].flags,
            kPortalStatusPeerClosed | kPortalStatusDead);
}

TEST_F(TrapTest, ClosingRemovesTraps) {
  for (uint64_t i = 0; i < 3; ++i) {
    ASSERT_EQ(AddTrap(b_, kTrapNewLocalParcel, i), kResultOk);
  }
  ASSERT_EQ(Close(b_), kResultOk);
  b_ = 0;
  ASSERT_EQ(log_.events.size(), 3u);
  for (uint64_t i = 0; i < 3; ++i) {
    EXPECT_EQ(log_.events[i],
              std::make_pair(i, kTrapRemoved | kTrapWithinApiCall));
    EXPECT_EQ(log_.statuses[i].size, 32u);
    EXPECT_EQ(log_.statuses[i].flags, 0u);
  }
}

TEST_F(PortalTest, MergeJoinsTwoRoutes) {
  Handle c, d;
  OpenPair(&c, &d);
  // a_ and b_ are the two ends of one pair, which cannot be merged.
  EXPECT_EQ(api_->table->MergePortals(api_, a_, b_, 0, nullptr),
            kResultInvalidArgument);
  ASSERT_EQ(api_->table->MergePortals(api_, b_, c, 0, nullptr), kResultOk);
  // c is consumed as well, so the test never closes it; a_ and d now talk directly.
  b_ = 0;  // Both consumed.

  ASSERT_EQ(Put(a_, "to d"), kResultOk);
  ASSERT_EQ(Put(d, "to a"), kResultOk);
  std::string data;
  ASSERT_EQ(Get(d, &data), kResultOk);
  EXPECT_EQ(data, "to d");
  ASSERT_EQ(Get(a_, &data), kResultOk);
  EXPECT_EQ(data, "to a");

  // Closure crosses the bridge.
  ASSERT_EQ(Close(a_), kResultOk);
  a_ = 0;
  // Closing a_ reaches d across the merge, and d has nothing queued, so it is dead at once.
  EXPECT_EQ(Status(d).flags, kPortalStatusPeerClosed | kPortalStatusDead);
  Close(d);
}

TEST_F(PortalTest, MergeAfterTrafficFailsAndKeepsHandles) {
  Handle c, d;
  OpenPair(&c, &d);
  ASSERT_EQ(Put(b_, "x"), kResultOk);
  // b_ has already sent a parcel, so the merge is refused and both handles stay valid.
  EXPECT_EQ(api_->table->MergePortals(api_, b_, c, 0, nullptr),
            kResultFailedPrecondition);
  EXPECT_EQ(Put(c, "still usable"), kResultOk);
  Close(c);
  Close(d);
}

// The box records and the application objects they carry.
int g_destroyed = 0;
// Counts destructor calls so the test can check the box destroys its object exactly once.
void DestroyObject(uint64_t, uint32_t, const void*) { ++g_destroyed; }
Result SerializeObject(uint64_t, uint32_t, const void*, void*, size_t*, Handle*,
                       size_t*) {
  return kResultOk;
}

TEST_F(PortalTest, ApplicationObjectBox) {
  g_destroyed = 0;
  BoxContents contents = {sizeof(contents), kBoxApplicationObject, 0, 42,
                          &SerializeObject, &DestroyObject};
  Handle box;
  ASSERT_EQ(api_->table->Box(api_, node_, &contents, 0, nullptr, &box),
            kResultOk);
  BoxContents peeked = {sizeof(peeked)};
  ASSERT_EQ(api_->table->Unbox(api_, box, kUnboxShallow, nullptr, &peeked),
            kResultOk);
  EXPECT_EQ(peeked.object, 42u);
  EXPECT_EQ(peeked.serializer, &SerializeObject);
  EXPECT_EQ(peeked.destructor, &DestroyObject);
  // Closing a full box destroys what it holds, once.
  ASSERT_EQ(Close(box), kResultOk);
  EXPECT_EQ(g_destroyed, 1);

  ASSERT_EQ(api_->table->Box(api_, node_, &contents, 0, nullptr, &box),
            kResultOk);
  BoxContents taken = {sizeof(taken)};
  ASSERT_EQ(api_->table->Unbox(api_, box, 0, nullptr, &taken), kResultOk);
  EXPECT_EQ(taken.object, 42u);
  // After a full unbox the box no longer owns the object, so closing it runs no destructor.
  EXPECT_EQ(g_destroyed, 1);  // The caller owns it now.
}

TEST_F(PortalTest, UnboxOfEmptyBoxKeepsItsReference) {
  const DriverHandle blob = driver_.CreateBlob("x");
  BoxContents contents = {sizeof(contents), kBoxDriverObject, 0, blob};
  Handle box;
  ASSERT_EQ(api_->table->Box(api_, node_, &contents, 0, nullptr, &box),
            kResultOk);
  Handle extra = box;  // A second reference, as a second handle would be.
  // The extra AddRef makes extra a second owning handle to the same box.
  ApiObject::FromHandle(box)->AddRef();
  // This unbox empties the box and spends the reference held by box.
  ASSERT_EQ(api_->table->Unbox(api_, box, 0, nullptr, &contents), kResultOk);
  // |box| was consumed; |extra| holds an empty box.
  EXPECT_EQ(api_->table->Unbox(api_, extra, 0, nullptr, &contents),
            kResultInvalidArgument);
  // A shallow unbox of the empty box is also refused.
  EXPECT_EQ(api_->table->Unbox(api_, extra, kUnboxShallow, nullptr, &contents),
            kResultInvalidArgument);
  // Still a valid handle: closing it releases the last reference.
  EXPECT_EQ(Close(extra), kResultOk);
  driver_.CloseHandle(blob);
}

TEST_F(PortalTest, ArgumentChecks) {
  const auto& t = *api_->table;
  // Close is the one call that rejects a zero handle outright.
  EXPECT_EQ(t.Close(api_, 0, 0, nullptr), kResultInvalidArgument);
  size_t n = 0;
  // A node handle is neither a parcel nor a portal, so Get refuses it.
  EXPECT_EQ(
      t.Get(api_, node_, 0, nullptr, nullptr, &n, nullptr, nullptr, nullptr),
      kResultInvalidArgument);

  BoxContents contents = {sizeof(contents), kBoxSubparcel};
  Handle box;
  // The type is only checked after the size check passes, and subparcel boxes are not supported.
  EXPECT_EQ(t.Box(api_, node_, &contents, 0, nullptr, &box),
            kResultUnimplemented);
  contents.type = kBoxDriverObject;
  // A driver-object box with object 0 is refused.
  EXPECT_EQ(t.Box(api_, node_, &contents, 0, nullptr, &box),
            kResultInvalidArgument);
  contents.size = 39;
  contents.object = 1;
  // With a nonzero object, the 39-byte size alone causes the refusal.
  EXPECT_EQ(t.Box(api_, node_, &contents, 0, nullptr, &box),
            kResultInvalidArgument);

  PortalStatus small = {31};
  // 31 is one byte under the 32-byte PortalStatus.
  EXPECT_EQ(t.QueryPortalStatus(api_, a_, 0, nullptr, &small),
            kResultInvalidArgument);
  const TrapConditions conditions = {sizeof(conditions), kTrapPeerClosed};
  // A null handler is refused even though the conditions record is valid.
  EXPECT_EQ(
      t.Trap(api_, a_, &conditions, nullptr, 0, 0, nullptr, nullptr, nullptr),
      kResultInvalidArgument);

  NodeOptions options = {47};
  Handle node;
  // 47 is one byte under the 48-byte NodeOptions.
  EXPECT_EQ(t.CreateNode(api_, driver_.driver(), 0, &options, &node),
            kResultInvalidArgument);

  Handle portals[13];
  // The fake transport 1 is never used, because 13 portals is out of range; with 0 portals the
  // zero-count check fires first.
  EXPECT_EQ(t.ConnectNode(api_, node_, 1, 13, 0, nullptr, portals),
            kResultOutOfRange);
  EXPECT_EQ(t.ConnectNode(api_, node_, 1, 0, 0, nullptr, portals),
            kResultInvalidArgument);
}

TEST_F(PortalTest, CreateNodeCopiesOnlyTheKnownOptions) {
  const uint32_t enabled[] = {0xA110C002};
  struct {
    NodeOptions options;
    uint64_t extra[2];
  } record = {{64, 0, 0, enabled, 1, nullptr, 0}, {1, 2}};
  Handle node;
  ASSERT_EQ(api_->table->CreateNode(api_, driver_.driver(), kCreateNodeAsBroker,
                                    &record.options, &node),
            kResultOk);
  // The second node, created as a broker, is closed directly since TearDown only knows node_.
  EXPECT_EQ(Close(node), kResultOk);
}

}  // namespace
}  // namespace zavik
