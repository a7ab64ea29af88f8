#include <cstring>
#include <functional>
#include <latch>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "zavik/api.h"
#include "zavik/buffer_pool.h"
#include "zavik/driver_transport.h"
#include "zavik/node.h"
#include "zavik/node_connector.h"
#include "zavik/node_link.h"
#include "zavik/node_link_memory.h"
#include "zavik/router.h"
#include "zavik/router_link_state.h"
#include "zavik/test/portal_util.h"
#include "zavik/test/test_driver.h"

namespace zavik {
namespace {

using test::CloseHandle;
using test::GetString;
using test::PortalStatusFlags;
using test::PutString;
using test::WaitAndGetString;
using test::WaitUntil;

const ZavikApi* Api() { return GetZavikApi(); }

Node* NodeFrom(Handle handle) {
  return static_cast<Node*>(ApiObject::FromHandle(handle));
}

// Nodes of one process joined by the test driver's in-memory transports.
class NodeNetwork {
 public:
  NodeNetwork() = default;
  ~NodeNetwork() {
    for (Handle h : handles_) CloseHandle(h);
    for (Handle n : nodes_) CloseHandle(n);
    driver_.WaitForIdle();
  }

  test::TestDriver& driver() { return driver_; }

  Handle CreateNode(bool broker, const NodeOptions* options = nullptr) {
    const Handle node = CreateUnmanagedNode(broker, options);
    nodes_.push_back(node);
    return node;
  }

  // A node whose handle the test closes itself.
  Handle CreateUnmanagedNode(bool broker,
                             const NodeOptions* options = nullptr) {
    Handle node = 0;
    EXPECT_EQ(Api()->table->CreateNode(Api(), driver_.driver(),
                                       broker ? kCreateNodeAsBroker : 0,
                                       options, &node),
              kResultOk);
    return node;
  }

  std::pair<DriverHandle, DriverHandle> NewTransportPair() {
    DriverHandle a = 0;
    DriverHandle b = 0;
    driver_.driver()->table->CreateTransports(driver_.driver(), 0, 0, 0,
                                              nullptr, &a, &b);
    return {a, b};
  }

  // Connects |a| (flags |a_flags|) and |b| (flags |b_flags|) with the given
  // numbers of initial portals, and waits until both links stand.
  void Connect(Handle a, uint32_t a_flags, size_t a_portals, Handle b,
               uint32_t b_flags, size_t b_portals, std::vector<Handle>* pa,
               std::vector<Handle>* pb) {
    auto [ta, tb] = NewTransportPair();
    pa->assign(a_portals, 0);
    pb->assign(b_portals, 0);
    ASSERT_EQ(Api()->table->ConnectNode(Api(), a, ta, a_portals, a_flags,
                                        nullptr, pa->data()),
              kResultOk);
    ASSERT_EQ(Api()->table->ConnectNode(Api(), b, tb, b_portals, b_flags,
                                        nullptr, pb->data()),
              kResultOk);
    handles_.insert(handles_.end(), pa->begin(), pa->end());
    handles_.insert(handles_.end(), pb->begin(), pb->end());
    driver_.WaitForIdle();
  }

  // A broker and a client with one portal pair between them.
  void ConnectClient(Handle broker, Handle client, Handle* broker_portal,
                     Handle* client_portal) {
    std::vector<Handle> pa, pb;
    Connect(broker, 0, 1, client, kConnectToBroker, 1, &pa, &pb);
    *broker_portal = pa[0];
    *client_portal = pb[0];
  }

  void Track(Handle h) { handles_.push_back(h); }
  void Untrack(Handle h) { std::erase(handles_, h); }

 private:
  test::TestDriver driver_;
  std::vector<Handle> nodes_;
  std::vector<Handle> handles_;
};

// Shared memory of a link, without the link: a broker-made primary buffer
// and the two sides over it.
class NodeLinkMemoryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    node_ =
        MakeRefCounted<Node>(Node::Type::kBroker, driver_.driver(), nullptr);
    NodeLinkMemory::Allocation allocation =
        NodeLinkMemory::AllocateMemory(driver_.driver());
    ASSERT_TRUE(allocation.mapping.is_valid());
    DriverMemoryMapping second = allocation.memory.Map();
    a_ = NodeLinkMemory::Create(node_, LinkSide::kA, Features(),
                                std::move(allocation.mapping));
    b_ = NodeLinkMemory::Create(node_, LinkSide::kB, Features(),
                                std::move(second));
    ASSERT_TRUE(a_ && b_);
  }

  DriverMemoryMapping NewMapping(size_t size) {
    return DriverMemory(driver_.driver(), size).Map();
  }

  test::TestDriver driver_;
  Ref<Node> node_;
  Ref<NodeLinkMemory> a_;
  Ref<NodeLinkMemory> b_;
};

TEST_F(NodeLinkMemoryTest, FragmentsComeFromTheSmallestFittingRegion) {
  Fragment one = a_->AllocateFragment(1);
  EXPECT_EQ(one.size(), 64u);
  EXPECT_EQ(one.buffer_id(), 0u);
  // No 128-byte region: the 256-byte one serves.
  Fragment small = a_->AllocateFragment(65);
  EXPECT_EQ(small.size(), 256u);
  EXPECT_TRUE(a_->AllocateFragment(1048577).is_null());
  EXPECT_TRUE(a_->AllocateFragment(0).is_null());
  // The other side sees the same bytes.
  std::memcpy(one.bytes(), "shared", 6);
  Fragment seen = b_->GetFragment(one.descriptor());
  ASSERT_TRUE(seen.is_addressable());
  EXPECT_EQ(std::memcmp(seen.bytes(), "shared", 6), 0);
  EXPECT_TRUE(a_->FreeFragment(one));
  EXPECT_TRUE(a_->FreeFragment(small));
}

TEST_F(NodeLinkMemoryTest, SublinkIdsComeFromTheSharedCounter) {
  EXPECT_EQ(a_->AllocateSublinkIds(1), 12u);
  EXPECT_EQ(b_->AllocateSublinkIds(2), 13u);
  EXPECT_EQ(a_->AllocateSublinkIds(1), 15u);
  EXPECT_EQ(a_->AllocateNewBufferId(), 1u);
  EXPECT_EQ(b_->AllocateNewBufferId(), 2u);
}

TEST(NodeLinkMemorySideLocalTest, SublinkIdsAreSideLocalWithTheFeature) {
  test::TestDriver driver;
  const uint32_t enabled[] = {kFeatureSideLocalAllocation};
  NodeOptions options = {sizeof(options), 0, 0, enabled, 1, nullptr, 0};
  auto node =
      MakeRefCounted<Node>(Node::Type::kBroker, driver.driver(), &options);
  NodeLinkMemory::Allocation allocation =
      NodeLinkMemory::AllocateMemory(driver.driver());
  DriverMemoryMapping second = allocation.memory.Map();
  const Features remote(Features::kSideLocalAllocationBit);
  auto a = NodeLinkMemory::Create(node, LinkSide::kA, remote,
                                  std::move(allocation.mapping));
  auto b =
      NodeLinkMemory::Create(node, LinkSide::kB, remote, std::move(second));
  EXPECT_EQ(a->AllocateSublinkIds(1), 12u);
  EXPECT_EQ(b->AllocateSublinkIds(1), 12u | (uint64_t{1} << 63));
}

TEST_F(NodeLinkMemoryTest, LinkStateReferencesOfDescriptors) {
  EXPECT_TRUE(a_->GetRouterLinkStateRef({0, 1024, 63}).is_null());
  EXPECT_TRUE(a_->GetRouterLinkStateRef({0, 1028, 64}).is_null());
  EXPECT_TRUE(a_->GetRouterLinkStateRef(FragmentDescriptor()).is_null());
  // Beyond the end of the buffer.
  EXPECT_TRUE(a_->GetRouterLinkStateRef({0, 0x20000, 64}).is_null());
  FragmentRef<RouterLinkState> pending = a_->GetRouterLinkStateRef({7, 0, 64});
  EXPECT_FALSE(pending.is_null());
  EXPECT_FALSE(pending.is_addressable());
  pending.release();

  FragmentRef<RouterLinkState> state = a_->TryAllocateRouterLinkState();
  ASSERT_TRUE(state.is_addressable());
  EXPECT_EQ(state->status.load(), 0u);
  FragmentRef<RouterLinkState> initial = a_->GetInitialRouterLinkState(11);
  EXPECT_EQ(initial.fragment().offset(), 256u + 64u * 11);
}

TEST_F(NodeLinkMemoryTest, BlockBuffersAreCheckedBeforeUse) {
  struct Case {
    uint64_t id;
    uint32_t block_size;
    size_t mapping_size;
    bool added;
  } cases[] = {
      {5, 64, 448, false},                               // Seven blocks.
      {5, 64, 512, true},         {5, 64, 4096, false},  // The id is taken.
      {6, 60, 4096, false},                              // Not a multiple of 8.
      {6, 32, 4096, false},                              // Below 64.
      {6, 64, 64 * 32767, true},  // The largest block count there is.
      {7, 64, 64 * 32768, false}, {kInvalidBufferId, 64, 4096, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message()
                 << c.id << " " << c.block_size << " " << c.mapping_size);
    EXPECT_EQ(
        a_->AddBlockBuffer(c.id, c.block_size, NewMapping(c.mapping_size)),
        c.added);
  }
}

TEST_F(NodeLinkMemoryTest, ShortPrimaryBufferIsNoMapping) {
  EXPECT_FALSE(NodeLinkMemory::Create(node_, LinkSide::kB, Features(),
                                      NewMapping(0x1FFF8)));
  EXPECT_FALSE(NodeLinkMemory::Create(node_, LinkSide::kB, Features(),
                                      DriverMemoryMapping()));
}

TEST(NodeConnectorTest, FlagCombinations) {
  NodeNetwork net;
  const Handle broker = net.CreateNode(true);
  const Handle client = net.CreateNode(false);
  struct Case {
    Handle node;
    uint32_t flags;
    Result result;
  } cases[] = {
      {client, kConnectToBroker | kConnectShareBroker, kResultInvalidArgument},
      {broker, kConnectInheritBroker, kResultInvalidArgument},
      {broker, kConnectShareBroker, kResultInvalidArgument},
      {client, 0, kResultInvalidArgument},
      {client, kConnectToBroker | kConnectInheritBroker,
       kResultInvalidArgument},
      {broker, 0, kResultOk},
  };
  for (const Case& c : cases) {
    auto [t, peer] = net.NewTransportPair();
    Handle portal = 0;
    EXPECT_EQ(Api()->table->ConnectNode(Api(), c.node, t, 1, c.flags, nullptr,
                                        &portal),
              c.result)
        << c.flags;
    if (c.result == kResultOk) net.Track(portal);
    net.driver().CloseHandle(peer);
    if (c.result != kResultOk) net.driver().CloseHandle(t);
  }
}

TEST(NodeConnectorTest, ClientGetsItsNameAndPortalsCross) {
  NodeNetwork net;
  const Handle broker = net.CreateNode(true);
  const Handle client = net.CreateNode(false);
  EXPECT_FALSE(NodeFrom(client)->GetAssignedName().is_valid());
  std::vector<Handle> bp, cp;
  net.Connect(broker, 0, 2, client, kConnectToBroker, 3, &bp, &cp);

  Node* c = NodeFrom(client);
  Node* b = NodeFrom(broker);
  ASSERT_TRUE(c->GetBrokerLink());
  EXPECT_TRUE(c->GetAssignedName().is_valid());
  EXPECT_EQ(c->GetBrokerLink()->remote_name(), b->GetAssignedName());
  ASSERT_TRUE(b->GetLink(c->GetAssignedName()));
  EXPECT_EQ(b->GetLink(c->GetAssignedName())->side(), LinkSide::kA);
  EXPECT_EQ(c->GetBrokerLink()->side(), LinkSide::kB);

  for (int i = 0; i < 2; ++i) {
    const std::string there = "to client " + std::to_string(i);
    const std::string back = "to broker " + std::to_string(i);
    ASSERT_EQ(PutString(bp[i], there), kResultOk);
    ASSERT_EQ(PutString(cp[i], back), kResultOk);
    std::string got;
    ASSERT_EQ(WaitAndGetString(cp[i], &got), kResultOk);
    EXPECT_EQ(got, there);
    ASSERT_EQ(WaitAndGetString(bp[i], &got), kResultOk);
    EXPECT_EQ(got, back);
  }
  // The client's third portal has no partner on the broker.
  EXPECT_TRUE(WaitUntil(
      [&] { return PortalStatusFlags(cp[2]) & kPortalStatusPeerClosed; }));
}

// A client that greets a broker whose handle is already closed gets no
// link: the closed broker keeps nothing (a link kept there would hold the
// broker, and the broker the link, for good), and the client loses its way
// to the broker.
TEST(NodeConnectorTest, GreetingAfterTheBrokerClosedLinksNothing) {
  NodeNetwork net;
  Handle broker = net.CreateUnmanagedNode(true);
  const Handle client = net.CreateNode(false);
  auto [tb, tc] = net.NewTransportPair();
  Handle bp = 0, cp = 0;
  ASSERT_EQ(Api()->table->ConnectNode(Api(), broker, tb, 1, 0, nullptr, &bp),
            kResultOk);
  net.Track(bp);
  const Ref<Node> closed = WrapRefCounted(NodeFrom(broker));
  CloseHandle(broker);
  net.driver().WaitForIdle();

  ASSERT_EQ(Api()->table->ConnectNode(Api(), client, tc, 1, kConnectToBroker,
                                      nullptr, &cp),
            kResultOk);
  net.Track(cp);
  net.driver().WaitForIdle();
  EXPECT_TRUE(closed->ConnectedNamesForTesting().empty());
  EXPECT_TRUE(
      WaitUntil([&] { return NodeFrom(client)->GetBrokerLink() == nullptr; }));
  EXPECT_TRUE(
      WaitUntil([&] { return PortalStatusFlags(cp) & kPortalStatusDead; }));
  EXPECT_TRUE(PortalStatusFlags(bp) & kPortalStatusDead);
}

// The far end of a transport that listens and never answers: it counts
// what arrives and notes when the near end goes.
class SilentPeer {
 public:
  SilentPeer(test::TestDriver& driver, DriverHandle transport)
      : driver_(driver), transport_(transport) {
    EXPECT_EQ(driver_.driver()->table->ActivateTransport(
                  driver_.driver(), transport_,
                  reinterpret_cast<uintptr_t>(this), &SilentPeer::OnActivity, 0,
                  nullptr),
              kResultOk);
  }
  ~SilentPeer() {
    driver_.driver()->table->DeactivateTransport(driver_.driver(), transport_,
                                                 0, nullptr);
    driver_.WaitForIdle();
    driver_.CloseHandle(transport_);
  }

  size_t messages() {
    std::lock_guard lock(mutex_);
    return messages_;
  }
  bool near_end_gone() {
    std::lock_guard lock(mutex_);
    return near_end_gone_;
  }

 private:
  static Result OnActivity(uint64_t context, const void*, size_t,
                           const DriverHandle* handles, size_t num_handles,
                           uint32_t flags, const void*) {
    auto* self = reinterpret_cast<SilentPeer*>(static_cast<uintptr_t>(context));
    if (flags & kTransportActivityDeactivated) return kResultOk;
    for (size_t i = 0; i < num_handles; ++i)
      self->driver_.CloseHandle(handles[i]);
    std::lock_guard lock(self->mutex_);
    if (flags & kTransportActivityError) {
      self->near_end_gone_ = true;
    } else {
      ++self->messages_;
    }
    return kResultOk;
  }

  test::TestDriver& driver_;
  const DriverHandle transport_;
  std::mutex mutex_;
  size_t messages_ = 0;
  bool near_end_gone_ = false;
};

// A node closed while its peer has not greeted yet gives the connection up:
// nothing is left holding the node, the connection's portals are dead, and
// the peer sees the greeting and then its transport go, nothing more.
TEST(NodeConnectorTest, CloseGivesUpAConnectionThePeerNeverAnswered) {
  struct Case {
    const char* name;
    bool broker;
    uint32_t flags;
  } cases[] = {
      {"broker meeting a new client", true, 0},
      {"broker meeting another broker", true, kConnectToBroker},
      {"client meeting its broker", false, kConnectToBroker},
      {"node referred to a broker", false, kConnectInheritBroker},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NodeNetwork net;
    Handle node = net.CreateUnmanagedNode(c.broker);
    auto [near, far] = net.NewTransportPair();
    SilentPeer peer(net.driver(), far);
    Handle portal = 0;
    ASSERT_EQ(Api()->table->ConnectNode(Api(), node, near, 1, c.flags, nullptr,
                                        &portal),
              kResultOk);
    net.Track(portal);
    net.driver().WaitForIdle();
    EXPECT_EQ(peer.messages(), 1u);

    const Ref<Node> closed = WrapRefCounted(NodeFrom(node));
    CloseHandle(node);
    net.driver().WaitForIdle();
    EXPECT_EQ(closed->ref_count_for_testing(), 1);
    EXPECT_TRUE(PortalStatusFlags(portal) & kPortalStatusDead);
    EXPECT_TRUE(peer.near_end_gone());
    EXPECT_EQ(peer.messages(), 1u);
  }
}

// A node closed just as its peer's greeting arrives lets go of the
// connection whichever comes first: the greeting, making the link that the
// close then drops, or the close, giving the connection up.
TEST(NodeConnectorTest, CloseRacingTheGreetingLetsGoOfTheNode) {
  for (int i = 0; i < 20; ++i) {
    SCOPED_TRACE(i);
    NodeNetwork net;
    Handle broker = net.CreateUnmanagedNode(true);
    const Handle client = net.CreateNode(false);
    auto [tb, tc] = net.NewTransportPair();
    Handle bp = 0, cp = 0;
    // The client's greeting waits at the broker's end, delivered as soon as
    // the broker listens: while the broker's handle is being closed.
    ASSERT_EQ(Api()->table->ConnectNode(Api(), client, tc, 1, kConnectToBroker,
                                        nullptr, &cp),
              kResultOk);
    net.Track(cp);
    ASSERT_EQ(Api()->table->ConnectNode(Api(), broker, tb, 1, 0, nullptr, &bp),
              kResultOk);
    const Ref<Node> closed = WrapRefCounted(NodeFrom(broker));
    CloseHandle(broker);
    CloseHandle(bp);
    EXPECT_TRUE(
        WaitUntil([&] { return closed->ref_count_for_testing() == 1; }));
    EXPECT_TRUE(
        WaitUntil([&] { return PortalStatusFlags(cp) & kPortalStatusDead; }));
  }
}

// The broker's side of a referral, likewise: the referred node never
// greets, and closing the broker lets go of the transport handed over to
// it. The referrer's connection fails as its broker goes.
TEST(NodeConnectorTest, CloseGivesUpAReferralTheReferredNodeNeverAnswered) {
  NodeNetwork net;
  Handle broker = net.CreateUnmanagedNode(true);
  const Handle referrer = net.CreateNode(false);
  Handle bp = 0, cp = 0;
  net.ConnectClient(broker, referrer, &bp, &cp);
  auto [handed_over, far] = net.NewTransportPair();
  SilentPeer referred(net.driver(), far);
  Handle rp = 0;
  ASSERT_EQ(Api()->table->ConnectNode(Api(), referrer, handed_over, 1,
                                      kConnectShareBroker, nullptr, &rp),
            kResultOk);
  net.Track(rp);
  net.driver().WaitForIdle();
  EXPECT_FALSE(PortalStatusFlags(rp) & kPortalStatusDead);

  const Ref<Node> closed = WrapRefCounted(NodeFrom(broker));
  CloseHandle(broker);
  net.driver().WaitForIdle();
  EXPECT_TRUE(WaitUntil([&] { return closed->ref_count_for_testing() == 1; }));
  EXPECT_TRUE(referred.near_end_gone());
  EXPECT_EQ(referred.messages(), 0u);
  EXPECT_TRUE(
      WaitUntil([&] { return PortalStatusFlags(rp) & kPortalStatusDead; }));
}

// Parcel data too large for the link's shared memory is written straight
// into the message that carries it: what crosses is exactly what the sender
// produced, with the arrays for its portals after the data, however many.
TEST(NodeConnectorTest, InlineParcelDataCrossesAsProduced) {
  NodeNetwork net;
  const Handle broker = net.CreateNode(true);
  const Handle client = net.CreateNode(false);
  Handle bp = 0, cp = 0;
  net.ConnectClient(broker, client, &bp, &cp);
  struct Case {
    bool two_phase;
    size_t reserved;  // For a two-phase put.
    size_t produced;
    size_t num_portals;
  } cases[] = {
      {false, 0, 2 << 20, 0},   {false, 0, (2 << 20) + 3, 40},
      {false, 0, 0, 0},         {true, 2 << 20, 2 << 20, 0},
      {true, 2 << 20, 1001, 2}, {true, 2 << 20, 0, 0},
      {true, 3 << 20, 5, 40},   {true, 100, 50, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.two_phase << " " << c.reserved << " "
                                    << c.produced << " " << c.num_portals);
    std::vector<Handle> portals;
    for (size_t i = 0; i < c.num_portals; ++i) {
      Handle a = 0, b = 0;
      ASSERT_EQ(Api()->table->OpenPortals(Api(), broker, 0, nullptr, &a, &b),
                kResultOk);
      portals.push_back(a);
      net.Track(b);
    }
    std::string data(c.produced, 'x');
    for (size_t i = 0; i < data.size(); ++i) data[i] = char(i * 13 % 251);
    if (c.two_phase) {
      size_t num_bytes = c.reserved;
      void* buffer = nullptr;
      Transaction put = 0;
      ASSERT_EQ(Api()->table->BeginPut(Api(), bp, 0, nullptr, &num_bytes,
                                       &buffer, &put),
                kResultOk);
      ASSERT_EQ(num_bytes, c.reserved);
      // Bytes written past what is committed do not travel.
      std::memset(buffer, 0x77, c.reserved);
      std::memcpy(buffer, data.data(), data.size());
      ASSERT_EQ(Api()->table->EndPut(Api(), bp, put, c.produced, portals.data(),
                                     portals.size(), 0, nullptr),
                kResultOk);
    } else {
      ASSERT_EQ(PutString(bp, data, portals), kResultOk);
    }
    std::string got;
    std::vector<Handle> handles;
    ASSERT_EQ(WaitAndGetString(cp, &got, &handles), kResultOk);
    EXPECT_EQ(got.size(), data.size());
    EXPECT_TRUE(got == data);
    EXPECT_EQ(handles.size(), c.num_portals);
    for (Handle h : handles) CloseHandle(h);
  }
}

TEST(NodeConnectorTest, BrokersAgreeOnSides) {
  NodeNetwork net;
  const Handle first = net.CreateNode(true);
  const Handle second = net.CreateNode(true);
  std::vector<Handle> pa, pb;
  net.Connect(first, kConnectToBroker, 1, second, kConnectToBroker, 1, &pa,
              &pb);
  Node* a = NodeFrom(first);
  Node* b = NodeFrom(second);
  Ref<NodeLink> ab = a->GetLink(b->GetAssignedName());
  Ref<NodeLink> ba = b->GetLink(a->GetAssignedName());
  ASSERT_TRUE(ab && ba);
  const bool a_greater = a->GetAssignedName() > b->GetAssignedName();
  EXPECT_EQ(ab->side(), a_greater ? LinkSide::kA : LinkSide::kB);
  EXPECT_EQ(ba->side(), a_greater ? LinkSide::kB : LinkSide::kA);
  ASSERT_EQ(PutString(pa[0], "peer"), kResultOk);
  std::string got;
  ASSERT_EQ(WaitAndGetString(pb[0], &got), kResultOk);
  EXPECT_EQ(got, "peer");
}

TEST(NodeConnectorTest, GreetingWithShortPrimaryBufferIsRefused) {
  NodeNetwork net;
  const Handle client = net.CreateNode(false);
  auto [t, peer] = net.NewTransportPair();
  Handle portal = 0;
  ASSERT_EQ(Api()->table->ConnectNode(Api(), client, t, 1, kConnectToBroker,
                                      nullptr, &portal),
            kResultOk);
  net.Track(portal);
  net.driver().WaitForIdle();

  Ref<DriverTransport> sender =
      DriverTransport::Create(DriverObjectHolder(net.driver().driver(), peer));
  for (size_t size : {size_t{0x10000}, NodeLinkMemory::kPrimaryBufferSize}) {
    auto greeting = NewNodeMessage<msg::BrokerConnect>();
    auto params = greeting->params<msg::BrokerConnect>();
    params.broker_name.words[0] = 1;
    params.receiver_name.words[0] = 2;
    params.num_initial_portals = 1;
    DriverMemory memory(net.driver().driver(), size);
    params.buffer = greeting->AppendDriverObject(memory.TakeDriverObject());
    greeting->set_params(params);
    ASSERT_TRUE(greeting->Serialize(*sender));
    const auto handles = greeting->transmissible_handles();
    const Result result = net.driver().Deliver(
        t, greeting->data().data(), greeting->data().size(), handles.data(),
        handles.size(), 0);
    if (size < NodeLinkMemory::kPrimaryBufferSize) {
      // Refused, and the client still waits for a proper greeting.
      EXPECT_EQ(result, kResultInvalidArgument);
      EXPECT_FALSE(NodeFrom(client)->GetBrokerLink());
    } else {
      EXPECT_EQ(result, kResultOk);
      EXPECT_TRUE(NodeFrom(client)->GetBrokerLink());
    }
  }
  NodeFrom(client)->ShutDown();
  net.driver().WaitForIdle();
}

// A client refers a node it is connected to over a fresh transport; the
// referral may be asked for before the client has reached its broker.
TEST(NodeConnectorTest, ReferredNodeJoinsTheBrokerAndKeepsItsReferrer) {
  for (const bool referrer_connected_first : {true, false}) {
    SCOPED_TRACE(referrer_connected_first ? "referrer connected first"
                                          : "referral before the broker link");
    NodeNetwork net;
    const Handle broker = net.CreateNode(true);
    const Handle referrer = net.CreateNode(false);
    const Handle referred = net.CreateNode(false);
    Handle bp = 0, cp = 0;
    if (referrer_connected_first) net.ConnectClient(broker, referrer, &bp, &cp);

    auto [t1, t2] = net.NewTransportPair();
    Handle rp = 0, np = 0;
    ASSERT_EQ(Api()->table->ConnectNode(Api(), referrer, t1, 1,
                                        kConnectShareBroker, nullptr, &rp),
              kResultOk);
    ASSERT_EQ(Api()->table->ConnectNode(Api(), referred, t2, 1,
                                        kConnectInheritBroker, nullptr, &np),
              kResultOk);
    net.Track(rp);
    net.Track(np);
    net.driver().WaitForIdle();
    if (!referrer_connected_first) {
      // Nothing can happen until the referrer has a broker to ask.
      EXPECT_FALSE(NodeFrom(referred)->GetBrokerLink());
      net.ConnectClient(broker, referrer, &bp, &cp);
    }
    net.driver().WaitForIdle();

    Node* b = NodeFrom(broker);
    Node* r = NodeFrom(referrer);
    Node* n = NodeFrom(referred);
    ASSERT_TRUE(WaitUntil([&] {
      return n->GetBrokerLink() && r->GetLink(n->GetAssignedName()) &&
             n->GetLink(r->GetAssignedName());
    }));
    const NodeName name = n->GetAssignedName();
    EXPECT_TRUE(name.is_valid());
    EXPECT_NE(name, r->GetAssignedName());
    EXPECT_EQ(n->GetBrokerLink()->remote_name(), b->GetAssignedName());
    ASSERT_TRUE(b->GetLink(name));
    Ref<NodeLink> r_to_n = r->GetLink(name);
    Ref<NodeLink> n_to_r = n->GetLink(r->GetAssignedName());
    ASSERT_TRUE(r_to_n && n_to_r);
    EXPECT_EQ(r_to_n->side(), LinkSide::kA);
    EXPECT_EQ(n_to_r->side(), LinkSide::kB);
    // Both ends of the referral count the other as known through the broker.
    EXPECT_EQ(r->GetConnection(name)->broker, r->GetBrokerLink());
    EXPECT_EQ(n->GetConnection(r->GetAssignedName())->broker,
              n->GetBrokerLink());

    ASSERT_EQ(PutString(rp, "to referred"), kResultOk);
    ASSERT_EQ(PutString(np, "to referrer"), kResultOk);
    std::string got;
    ASSERT_EQ(WaitAndGetString(np, &got), kResultOk);
    EXPECT_EQ(got, "to referred");
    ASSERT_EQ(WaitAndGetString(rp, &got), kResultOk);
    EXPECT_EQ(got, "to referrer");

    // The referred node reaches the broker directly: a portal opened on the
    // broker travels to the referrer and on to the referred node, and the
    // referrer's proxy is bypassed.
    Handle x = 0, y = 0;
    ASSERT_EQ(Api()->table->OpenPortals(Api(), broker, 0, nullptr, &x, &y),
              kResultOk);
    net.Track(x);
    ASSERT_EQ(PutString(bp, "pass on", {y}), kResultOk);
    std::vector<Handle> taken;
    ASSERT_EQ(WaitAndGetString(cp, &got, &taken), kResultOk);
    ASSERT_EQ(taken.size(), 1u);
    ASSERT_EQ(PutString(rp, "take", taken), kResultOk);
    ASSERT_EQ(WaitAndGetString(np, &got, &taken), kResultOk);
    ASSERT_EQ(taken.size(), 1u);
    net.Track(taken[0]);
    ASSERT_EQ(PutString(taken[0], "from referred"), kResultOk);
    ASSERT_EQ(WaitAndGetString(x, &got), kResultOk);
    EXPECT_EQ(got, "from referred");
    EXPECT_TRUE(WaitUntil([&] {
      return b->GetLink(name)->num_sublinks_for_testing() == 1 &&
             b->GetLink(r->GetAssignedName())->num_sublinks_for_testing() ==
                 1 &&
             r_to_n->num_sublinks_for_testing() == 1;
    }));
  }
}

TEST(NodeConnectorTest, FailedReferralClosesThePortalsOfBothEnds) {
  NodeNetwork net;
  const Handle broker = net.CreateNode(true);
  const Handle referrer = net.CreateNode(false);
  const Handle referred = net.CreateNode(false);
  Handle bp = 0, cp = 0;
  net.ConnectClient(broker, referrer, &bp, &cp);
  // The broker cannot make the buffers of the two new links.
  net.driver().set_fail_shared_memory_allocations(true);

  auto [t1, t2] = net.NewTransportPair();
  Handle rp = 0, np = 0;
  // The referred node listens first, so it sees its transport go when the
  // broker drops it.
  ASSERT_EQ(Api()->table->ConnectNode(Api(), referred, t2, 1,
                                      kConnectInheritBroker, nullptr, &np),
            kResultOk);
  ASSERT_EQ(Api()->table->ConnectNode(Api(), referrer, t1, 1,
                                      kConnectShareBroker, nullptr, &rp),
            kResultOk);
  net.Track(rp);
  net.Track(np);
  for (Handle portal : {rp, np}) {
    EXPECT_TRUE(WaitUntil(
        [&] { return PortalStatusFlags(portal) & kPortalStatusPeerClosed; }));
  }
  EXPECT_FALSE(NodeFrom(referred)->GetBrokerLink());
  // The referrer keeps its own broker.
  net.driver().set_fail_shared_memory_allocations(false);
  ASSERT_EQ(PutString(cp, "still here"), kResultOk);
  std::string got;
  ASSERT_EQ(WaitAndGetString(bp, &got), kResultOk);
  EXPECT_EQ(got, "still here");
}

}  // namespace
}  // namespace zavik

namespace zavik {
namespace {

size_t NumSublinks(Node* node, const NodeName& remote) {
  Ref<NodeLink> link = node->GetLink(remote);
  return link ? link->num_sublinks_for_testing() : 0;
}

TEST(RouteExtensionTest, PortalWithLocalPeerMovesToAnotherNode) {
  NodeNetwork net;
  const Handle broker = net.CreateNode(true);
  const Handle client = net.CreateNode(false);
  Handle bp, cp;
  net.ConnectClient(broker, client, &bp, &cp);

  Handle x, y;
  ASSERT_EQ(Api()->table->OpenPortals(Api(), broker, 0, nullptr, &x, &y),
            kResultOk);
  net.Track(x);
  // Parcels already queued on y travel with it.
  ASSERT_EQ(PutString(x, "before"), kResultOk);
  ASSERT_EQ(PutString(bp, "take this", {y}), kResultOk);
  std::string got;
  std::vector<Handle> handles;
  ASSERT_EQ(WaitAndGetString(cp, &got, &handles), kResultOk);
  EXPECT_EQ(got, "take this");
  ASSERT_EQ(handles.size(), 1u);
  const Handle moved = handles[0];
  net.Track(moved);

  ASSERT_EQ(WaitAndGetString(moved, &got), kResultOk);
  EXPECT_EQ(got, "before");
  ASSERT_EQ(PutString(x, "after"), kResultOk);
  ASSERT_EQ(PutString(moved, "reply"), kResultOk);
  ASSERT_EQ(WaitAndGetString(moved, &got), kResultOk);
  EXPECT_EQ(got, "after");
  ASSERT_EQ(WaitAndGetString(x, &got), kResultOk);
  EXPECT_EQ(got, "reply");

  // The old router drained and went: the link carries the initial route
  // and the new central one only.
  Node* b = NodeFrom(broker);
  const NodeName client_name = NodeFrom(client)->GetAssignedName();
  EXPECT_TRUE(WaitUntil([&] { return NumSublinks(b, client_name) == 2; }));

  // Closure crosses the new link.
  net.Untrack(x);
  ASSERT_EQ(CloseHandle(x), kResultOk);
  EXPECT_TRUE(WaitUntil(
      [&] { return PortalStatusFlags(moved) & kPortalStatusPeerClosed; }));
}

// A broker and two clients; the broker hands the two ends of a pair to
// the two clients, which end up talking over a link of their own.
TEST(RouteExtensionTest, ProxyIsBypassedUntilTheEndsTalkDirectly) {
  NodeNetwork net;
  const Handle broker = net.CreateNode(true);
  const Handle first = net.CreateNode(false);
  const Handle second = net.CreateNode(false);
  Handle b1, c1, b2, c2;
  net.ConnectClient(broker, first, &b1, &c1);
  net.ConnectClient(broker, second, &b2, &c2);
  Node* b = NodeFrom(broker);
  const NodeName first_name = NodeFrom(first)->GetAssignedName();
  const NodeName second_name = NodeFrom(second)->GetAssignedName();

  Handle x, y;
  ASSERT_EQ(Api()->table->OpenPortals(Api(), broker, 0, nullptr, &x, &y),
            kResultOk);
  ASSERT_EQ(PutString(b1, "x", {x}), kResultOk);
  std::string got;
  std::vector<Handle> handles;
  ASSERT_EQ(WaitAndGetString(c1, &got, &handles), kResultOk);
  ASSERT_EQ(handles.size(), 1u);
  const Handle x1 = handles[0];
  net.Track(x1);
  ASSERT_TRUE(WaitUntil([&] { return NumSublinks(b, first_name) == 2; }));

  ASSERT_EQ(PutString(b2, "y", {y}), kResultOk);
  ASSERT_EQ(WaitAndGetString(c2, &got, &handles), kResultOk);
  ASSERT_EQ(handles.size(), 1u);
  const Handle y2 = handles[0];
  net.Track(y2);

  for (int i = 0; i < 20; ++i) {
    ASSERT_EQ(PutString(x1, "ping " + std::to_string(i)), kResultOk);
    ASSERT_EQ(WaitAndGetString(y2, &got), kResultOk);
    EXPECT_EQ(got, "ping " + std::to_string(i));
    ASSERT_EQ(PutString(y2, "pong " + std::to_string(i)), kResultOk);
    ASSERT_EQ(WaitAndGetString(x1, &got), kResultOk);
    EXPECT_EQ(got, "pong " + std::to_string(i));
  }
  // The clients were introduced, and the broker keeps only the initial
  // routes.
  EXPECT_TRUE(WaitUntil([&] {
    return NodeFrom(first)->GetLink(second_name) &&
           NumSublinks(b, first_name) == 1 && NumSublinks(b, second_name) == 1;
  })) << NumSublinks(b, first_name)
      << " " << NumSublinks(b, second_name);

  net.Untrack(y2);
  ASSERT_EQ(CloseHandle(y2), kResultOk);
  EXPECT_TRUE(WaitUntil(
      [&] { return PortalStatusFlags(x1) & kPortalStatusPeerClosed; }));
}

}  // namespace
}  // namespace zavik

namespace zavik {
namespace {

// Every node message that arrives damaged, from the wrong kind of node or
// out of order on an established link is refused, and the link goes on.
class NodeLinkRefusalTest : public ::testing::Test {
 protected:
  void SetUp() override {
    broker_ = net_.CreateNode(true);
    client_ = net_.CreateNode(false);
    net_.ConnectClient(broker_, client_, &bp_, &cp_);
    auto [a, b] = net_.NewTransportPair();
    helper_ = DriverTransport::Create(DriverObjectHolder(driver(), a));
    net_.driver().CloseHandle(b);
  }

  const ZavikDriver* driver() { return net_.driver().driver(); }
  Node* broker() { return NodeFrom(broker_); }
  Node* client() { return NodeFrom(client_); }

  enum Side { kAtClient, kAtBroker };
  DriverHandle TransportAt(Side side) {
    Ref<NodeLink> link = side == kAtClient
                             ? client()->GetBrokerLink()
                             : broker()->GetLink(client()->GetAssignedName());
    return link->transport()->driver_object().handle();
  }

  Result Inject(Side side, Message& message) {
    EXPECT_TRUE(message.Serialize(*helper_));
    const auto handles = message.transmissible_handles();
    return net_.driver().Deliver(TransportAt(side), message.data().data(),
                                 message.data().size(), handles.data(),
                                 handles.size(), 0);
  }

  uint32_t NewMemory(Message& message, size_t size) {
    DriverMemory memory(driver(), size);
    return message.AppendDriverObject(memory.TakeDriverObject());
  }

  // A parcel on the route of the initial portals whose data lies in a buffer
  // that never comes. It names no bytes: only its wait counts.
  std::unique_ptr<Message> ParcelWaitingForever(uint64_t sequence_number) {
    auto message = NewNodeMessage<msg::ParcelDelivery>();
    auto p = message->params<msg::ParcelDelivery>();
    p.sublink = 0;
    p.sequence_number = sequence_number;
    p.num_subparcels = 1;
    p.parcel_fragment = {0x7FFE0000, 0, 0};
    message->set_params(p);
    return message;
  }

  // Makes the client's link to the broker wait for as many buffers as it
  // may.
  void FillBufferWaits() {
    for (size_t i = 0; i < BufferPool::kMaxWaiters; ++i) {
      ASSERT_EQ(Inject(kAtClient, *ParcelWaitingForever(1000 + i)), kResultOk)
          << i;
    }
  }

  NodeNetwork net_;
  Handle broker_ = 0;
  Handle client_ = 0;
  Handle bp_ = 0;
  Handle cp_ = 0;
  Ref<DriverTransport> helper_;
};

template <typename P>
std::unique_ptr<Message> Build(const std::function<void(P&, Message&)>& fill) {
  auto message = NewNodeMessage<P>();
  P params = message->template params<P>();
  fill(params, *message);
  message->set_params(params);
  return message;
}

TEST_F(NodeLinkRefusalTest, MessagesAreRefusedWithoutStoppingTheNode) {
  // Two parcels have crossed, so a closure below them is out of order.
  for (const char* text : {"one", "two"}) {
    ASSERT_EQ(PutString(bp_, text), kResultOk);
    std::string got;
    ASSERT_EQ(WaitAndGetString(cp_, &got), kResultOk);
  }
  const NodeName broker_name = broker()->GetAssignedName();
  auto parcel =
      [&](const std::function<void(msg::ParcelDelivery&, Message&)>& change) {
        return Build<msg::ParcelDelivery>([&](auto& p, Message& m) {
          p.sublink = 0;
          p.sequence_number = 50;
          p.num_subparcels = 1;
          p.subparcel_index = 0;
          change(p, m);
        });
      };
  auto router = [&](const std::function<void(RouterDescriptor&)>& change) {
    return parcel([&](auto& p, Message& m) {
      p.handle_types = m.AllocateArray<uint32_t>(1);
      m.SetArrayElement<uint32_t>(p.handle_types, 0, 0);
      RouterDescriptor d;
      d.new_sublink = 90;
      change(d);
      p.new_routers = m.AllocateArray<RouterDescriptor>(1);
      m.SetArrayElement(p.new_routers, 0, d);
    });
  };

  struct Case {
    const char* what;
    Side side;
    std::unique_ptr<Message> message;
  };
  std::vector<Case> cases;
  auto add = [&](const char* what, Side side, std::unique_ptr<Message> m) {
    cases.push_back({what, side, std::move(m)});
  };
  add("broker greeting on a link", kAtClient,
      Build<msg::BrokerConnect>([&](auto& p, Message& m) {
        p.buffer = NewMemory(m, NodeLinkMemory::kPrimaryBufferSize);
      }));
  add("client greeting on a link", kAtBroker,
      Build<msg::NonBrokerConnect>([](auto&, Message&) {}));
  add("peer broker greeting on a link", kAtBroker,
      Build<msg::BrokerPeerConnect>([](auto&, Message&) {}));
  add("referred node greeting", kAtBroker,
      Build<msg::ReferredNodeConnect>([](auto&, Message&) {}));
  add("referred node welcome", kAtClient,
      Build<msg::ReferredNodeWelcome>([](auto&, Message&) {}));
  add("referral without a request", kAtClient,
      Build<msg::ReferralAccepted>([](auto&, Message&) {}));
  add("referral rejection without a request", kAtClient,
      Build<msg::ReferralRejected>([](auto&, Message&) {}));
  add("referral request without a transport", kAtBroker,
      Build<msg::ReferralRequest>([](auto&, Message&) {}));
  add("referral request from a broker", kAtClient,
      Build<msg::ReferralRequest>(
          [&](auto& p, Message& m) { p.transport = NewMemory(m, 64); }));
  add("introduction request to a client", kAtClient,
      Build<msg::IntroductionRequest>([](auto&, Message&) {}));
  add("introduction from a client", kAtBroker,
      Build<msg::Introduction>([&](auto& p, Message& m) {
        p.link_buffer = NewMemory(m, NodeLinkMemory::kPrimaryBufferSize);
        p.transport = msg::kNoDriverObject;
      }));
  add("introduction without a buffer", kAtClient,
      Build<msg::Introduction>([&](auto& p, Message&) {
        p.name.words[0] = 77;
        p.node_type = 1;
        p.link_buffer = msg::kNoDriverObject;
        p.transport = msg::kNoDriverObject;
      }));
  add("introduction with a short buffer", kAtClient,
      Build<msg::Introduction>([&](auto& p, Message& m) {
        p.name.words[0] = 77;
        p.node_type = 1;
        p.link_buffer = NewMemory(m, 0x10000);
        p.transport = msg::kNoDriverObject;
      }));
  add("introduction rejected by a client", kAtBroker,
      Build<msg::IntroductionRejected>([](auto&, Message&) {}));
  add("indirect introduction to a client", kAtClient,
      Build<msg::IndirectIntroductionRequest>([](auto&, Message&) {}));
  add("block buffer without memory", kAtClient,
      Build<msg::NewBlockBuffer>([](auto& p, Message&) {
        p.buffer_id = 40;
        p.block_size = 64;
        p.buffer = msg::kNoDriverObject;
      }));
  add("block buffer with too many blocks", kAtClient,
      Build<msg::NewBlockBuffer>([&](auto& p, Message& m) {
        p.buffer_id = 41;
        p.block_size = 64;
        p.buffer = NewMemory(m, 64 * 32768);
      }));
  add("block buffer with a primary buffer's id", kAtClient,
      Build<msg::NewBlockBuffer>([&](auto& p, Message& m) {
        p.buffer_id = 0;
        p.block_size = 64;
        p.buffer = NewMemory(m, 4096);
      }));
  add("subparcel index past the count", kAtClient,
      parcel([](auto& p, Message&) { p.subparcel_index = 1; }));
  add("too many subparcels", kAtClient,
      parcel([](auto& p, Message&) { p.num_subparcels = 1025; }));
  add("driver object slot without an object", kAtClient,
      parcel([](auto& p, Message& m) {
        p.handle_types = m.AllocateArray<uint32_t>(1);
        m.SetArrayElement<uint32_t>(p.handle_types, 0, 1);
      }));
  add("unknown handle type", kAtClient, parcel([](auto& p, Message& m) {
        p.handle_types = m.AllocateArray<uint32_t>(1);
        m.SetArrayElement<uint32_t>(p.handle_types, 0, 9);
      }));
  add("router descriptor left over", kAtClient, parcel([](auto& p, Message& m) {
        p.new_routers = m.AllocateArray<RouterDescriptor>(1);
        m.SetArrayElement(p.new_routers, 0, RouterDescriptor());
      }));
  add("new router on the carrying sublink", kAtClient,
      router([](RouterDescriptor& d) { d.new_sublink = 0; }));
  add("link state where none belongs", kAtClient,
      router([](RouterDescriptor& d) {
        d.new_link_state_fragment = {0, 1024, 64};
      }));
  add("bypassed proxy without a link state", kAtClient,
      router([](RouterDescriptor& d) {
        d.flags = RouterDescriptor::kProxyAlreadyBypassed;
        d.new_decaying_sublink = 91;
      }));
  add("bypassed proxy decaying on the new sublink", kAtClient,
      router([](RouterDescriptor& d) {
        d.flags = RouterDescriptor::kProxyAlreadyBypassed;
        d.new_decaying_sublink = 90;
        d.new_link_state_fragment = {0, 1024, 64};
      }));
  add("closure below what already arrived", kAtClient,
      Build<msg::RouteClosure>([](auto& p, Message&) {
        p.sublink = 0;
        p.sequence_length = 1;
      }));
  add("bypass offer with a short link state", kAtClient,
      Build<msg::BypassLinkOffer>([&](auto& p, Message&) {
        p.current_peer_node = broker_name;
        p.current_peer_sublink = 0;
        p.new_sublink = 95;
        p.new_link_state_fragment = {0, 1024, 63};
      }));
  add("bypass with a null link state", kAtClient,
      Build<msg::BypassPeerWithNewLink>([](auto& p, Message&) {
        p.sublink = 0;
        p.new_sublink = 96;
      }));
  add("proxy stop to a router that is no proxy", kAtClient,
      Build<msg::ProxyStop>([](auto& p, Message&) { p.sublink = 0; }));
  add("proxy stopping without a bypass", kAtClient,
      Build<msg::ProxyStopping>([](auto& p, Message&) { p.sublink = 0; }));
  add("local proxy stop without a bypass", kAtClient,
      Build<msg::LocalPeerProxyStop>([](auto& p, Message&) { p.sublink = 0; }));
  add("memory request of nothing", kAtClient,
      Build<msg::MemoryRequest>([](auto& p, Message&) { p.size = 0; }));
  add("memory grant nobody asked for", kAtClient,
      Build<msg::MemoryGrant>([](auto& p, Message&) { p.size = 4096; }));
  add("relay request to a client", kAtClient,
      Build<msg::RelayRequest>([](auto&, Message&) {}));
  add("relayed message from a client", kAtBroker,
      Build<msg::RelayedMessage>([](auto&, Message&) {}));
  add("relayed message too short", kAtClient,
      Build<msg::RelayedMessage>([&](auto& p, Message& m) {
        p.source = broker_name;
        p.data = m.AllocateArray<uint8_t>(10);
      }));

  for (Case& c : cases) {
    EXPECT_EQ(Inject(c.side, *c.message), kResultInvalidArgument) << c.what;
  }
  {
    uint8_t truncated[10] = {24, 0, msg::kRouteClosure};
    EXPECT_EQ(net_.driver().Deliver(TransportAt(kAtClient), truncated,
                                    sizeof(truncated), nullptr, 0, 0),
              kResultInvalidArgument);
  }

  // Nothing stopped: the link and its route still carry parcels.
  ASSERT_TRUE(client()->GetBrokerLink());
  ASSERT_EQ(PutString(cp_, "still here"), kResultOk);
  ASSERT_EQ(PutString(bp_, "three"), kResultOk);
  std::string got;
  ASSERT_EQ(WaitAndGetString(bp_, &got), kResultOk);
  EXPECT_EQ(got, "still here");
  ASSERT_EQ(WaitAndGetString(cp_, &got), kResultOk);
  EXPECT_EQ(got, "three");
}

// A peer that sends parcels whose data lies in a buffer it never provides
// makes the link hold each one; past the bound the parcel is refused.
TEST_F(NodeLinkRefusalTest, ParcelsWaitingForBuffersAreBounded) {
  constexpr uint32_t kFragmentSize = 1 << 20;
  auto parcel = [&](uint64_t sequence_number, uint32_t size) {
    return Build<msg::ParcelDelivery>([&](auto& p, Message&) {
      p.sublink = 0;
      p.sequence_number = sequence_number;
      p.num_subparcels = 1;
      p.subparcel_index = 0;
      p.parcel_fragment = {0x7FFF0000, 0, size};
    });
  };
  const size_t fit = NodeLink::kMaxParcelBytesAwaitingBuffers / kFragmentSize;
  for (size_t i = 0; i < fit; ++i) {
    ASSERT_EQ(Inject(kAtClient, *parcel(100 + i, kFragmentSize)), kResultOk)
        << i;
  }
  EXPECT_EQ(Inject(kAtClient, *parcel(100 + fit, kFragmentSize)),
            kResultInvalidArgument);
  // One that names no bytes still fits; the bound is on what is held.
  EXPECT_EQ(Inject(kAtClient, *parcel(200 + fit, 0)), kResultOk);
  EXPECT_EQ(Inject(kAtClient, *parcel(300 + fit, 1)), kResultInvalidArgument);
}

// A peer that sends parts of parcels and never the rest makes the link hold
// what came: parcels for a route the link does not know, parcels whose driver
// objects are to follow, subparcel sets that never fill. All of it together
// is bounded; past the bound each kind is refused.
TEST_F(NodeLinkRefusalTest, ParcelsWaitingForTheirOtherPartsAreBounded) {
  // Sends |data| bytes; a boxed driver object relayed apart makes the
  // parcel wait for its objects.
  constexpr uint32_t kRelayedBoxedDriverObject = 2;
  constexpr size_t kData = 60 << 10;
  auto parcel = [&](SublinkId sublink, uint64_t sequence_number,
                    uint32_t num_subparcels, bool objects_apart) {
    return Build<msg::ParcelDelivery>([&](auto& p, Message& m) {
      p.sublink = sublink;
      p.sequence_number = sequence_number;
      p.num_subparcels = num_subparcels;
      p.subparcel_index = 0;
      p.parcel_data = m.AllocateArray<uint8_t>(kData);
      if (objects_apart) {
        p.handle_types = m.AllocateArray<uint32_t>(1);
        m.SetArrayElement<uint32_t>(p.handle_types, 0,
                                    kRelayedBoxedDriverObject);
      }
    });
  };
  constexpr SublinkId kUnknownRoute = 777;
  const size_t fit =
      NodeLink::kMaxHeldParcelBytes / (NodeLink::kHeldParcelOverhead + kData);
  for (size_t i = 0; i < fit; ++i) {
    ASSERT_EQ(Inject(kAtClient, *parcel(kUnknownRoute, i, 1, false)), kResultOk)
        << i;
  }
  EXPECT_EQ(Inject(kAtClient, *parcel(kUnknownRoute, fit, 1, false)),
            kResultInvalidArgument);
  // The route of the portals made at the start is known: these wait for
  // their objects, or for the other half of their set.
  EXPECT_EQ(Inject(kAtClient, *parcel(0, 5000, 1, true)),
            kResultInvalidArgument);
  EXPECT_EQ(Inject(kAtClient, *parcel(0, 5001, 2, false)),
            kResultInvalidArgument);
}

// A parcel on sublink 0 carrying one new router for |route|, as a proxy
// that was already bypassed when |state| names its link state.
std::unique_ptr<Message> RouteCarrier(uint64_t sequence_number, SublinkId route,
                                      FragmentDescriptor state = {}) {
  return Build<msg::ParcelDelivery>([&](auto& p, Message& m) {
    p.sublink = 0;
    p.sequence_number = sequence_number;
    p.num_subparcels = 1;
    p.handle_types = m.AllocateArray<uint32_t>(1);
    m.SetArrayElement<uint32_t>(p.handle_types, 0, msg::kHandleTypePortal);
    RouterDescriptor d;
    d.new_sublink = route;
    if (!state.is_null()) {
      d.flags = RouterDescriptor::kProxyAlreadyBypassed;
      d.new_decaying_sublink = route + 1;
      d.new_link_state_fragment = state;
    }
    p.new_routers = m.AllocateArray<RouterDescriptor>(1);
    m.SetArrayElement(p.new_routers, 0, d);
  });
}

// Parcels that came before their route wait for it. When the route comes,
// one that its route cannot take (a subparcel set that does not fit) is a
// violation by the peer that sent it: the message bringing the route is
// refused, where the parcel used to vanish unnoticed.
TEST_F(NodeLinkRefusalTest,
       ParcelsThatWaitedForTheirRouteAreCheckedWhenItComes) {
  struct Part {
    uint32_t num_subparcels;
    uint32_t index;
  };
  const struct {
    const char* what;
    Part first;
    Part second;
    Result route_result;
  } kCases[] = {
      {"a whole set", {2, 0}, {2, 1}, kResultOk},
      {"parts of sets of two sizes", {2, 0}, {3, 1}, kResultInvalidArgument},
      {"one part twice", {2, 0}, {2, 0}, kResultInvalidArgument},
  };
  SublinkId route = 200;
  uint64_t carrier_sequence = 50;
  for (const auto& c : kCases) {
    route += 2;
    for (const Part& part : {c.first, c.second}) {
      auto message = Build<msg::ParcelDelivery>([&](auto& p, Message& m) {
        p.sublink = route;
        p.sequence_number = 7;
        p.num_subparcels = part.num_subparcels;
        p.subparcel_index = part.index;
        if (part.index == 0) {
          p.handle_types = m.AllocateArray<uint32_t>(1);
          m.SetArrayElement<uint32_t>(p.handle_types, 0,
                                      msg::kHandleTypeBoxedSubparcel);
        }
      });
      ASSERT_EQ(Inject(kAtClient, *message), kResultOk) << c.what;
    }
    EXPECT_EQ(Inject(kAtClient, *RouteCarrier(carrier_sequence++, route)),
              c.route_result)
        << c.what;
  }
}

// What waited for a buffer the peer had yet to send is checked when the
// buffer comes: a parcel its route refuses, or a router's link state that
// does not lie in the buffer, is a violation by the peer, and the message
// bringing the buffer is refused. Both used to be dropped unnoticed (the
// router then never learned its link state).
TEST_F(NodeLinkRefusalTest, WhatWaitedForABufferIsCheckedWhenItComes) {
  uint64_t carrier_sequence = 50;
  SublinkId route = 300;
  auto parcel_in = [&](BufferId buffer, uint64_t sequence_number,
                       uint32_t num_subparcels) {
    return Build<msg::ParcelDelivery>([&](auto& p, Message&) {
      p.sublink = 0;
      p.sequence_number = sequence_number;
      p.num_subparcels = num_subparcels;
      p.subparcel_index = 0;
      p.parcel_fragment = {buffer, 0, 64};
    });
  };
  const struct {
    const char* what;
    std::function<std::vector<std::unique_ptr<Message>>(BufferId)> waiting;
    Result buffer_result;
  } kCases[] = {
      {"a parcel in the buffer",
       [&](BufferId buffer) {
         std::vector<std::unique_ptr<Message>> messages;
         messages.push_back(parcel_in(buffer, 20, 1));
         return messages;
       },
       kResultOk},
      {"a router's link state in the buffer",
       [&](BufferId buffer) {
         std::vector<std::unique_ptr<Message>> messages;
         route += 2;
         messages.push_back(
             RouteCarrier(carrier_sequence++, route, {buffer, 64, 64}));
         return messages;
       },
       kResultOk},
      {"one subparcel twice",
       [&](BufferId buffer) {
         std::vector<std::unique_ptr<Message>> messages;
         messages.push_back(parcel_in(buffer, 21, 2));
         messages.push_back(parcel_in(buffer, 21, 2));
         return messages;
       },
       kResultInvalidArgument},
      {"a link state past the buffer's end",
       [&](BufferId buffer) {
         std::vector<std::unique_ptr<Message>> messages;
         route += 2;
         messages.push_back(
             RouteCarrier(carrier_sequence++, route, {buffer, 0x10000, 64}));
         return messages;
       },
       kResultInvalidArgument},
  };
  BufferId buffer = 0x7FFF1000;
  for (const auto& c : kCases) {
    ++buffer;
    for (auto& message : c.waiting(buffer)) {
      ASSERT_EQ(Inject(kAtClient, *message), kResultOk) << c.what;
    }
    auto announce = Build<msg::NewBlockBuffer>([&](auto& p, Message& m) {
      p.buffer_id = buffer;
      p.block_size = 64;
      p.buffer = NewMemory(m, 4096);
    });
    EXPECT_EQ(Inject(kAtClient, *announce), c.buffer_result) << c.what;
  }
}

// A router's link state in a buffer still to come makes the link wait like
// a parcel's data does, within the same bound.
TEST_F(NodeLinkRefusalTest, LinkStateWaitPastTheBoundIsRefused) {
  FillBufferWaits();
  EXPECT_EQ(Inject(kAtClient, *RouteCarrier(50, 400, {0x7FFF2000, 0, 64})),
            kResultInvalidArgument);
}

// A refusal belongs to the message that caused it. While the link handles a
// good parcel, another thread brings the link a message that asks for a
// buffer wait past the bound: that message is refused, and the parcel the
// link was handling meanwhile is not.
TEST_F(NodeLinkRefusalTest,
       RefusalOnAnotherThreadIsNotBlamedOnTheMessageInHand) {
  FillBufferWaits();
  struct Intrusion {
    std::function<Result()> inject;
    Result result = kResultOk;
    bool ran = false;
  } intrusion;
  intrusion.inject = [&] {
    return Inject(kAtClient, *ParcelWaitingForever(900));
  };
  // The trap's handler runs while the link handles the parcel that fires
  // it.
  const TrapHandler handler = [](const TrapEvent* event) {
    if (!(event->flags & kTrapNewLocalParcel)) return;
    auto* intrusion = reinterpret_cast<Intrusion*>(event->context);
    std::thread other([intrusion] { intrusion->result = intrusion->inject(); });
    other.join();
    intrusion->ran = true;
  };
  const TrapConditions conditions = {sizeof(conditions), kTrapNewLocalParcel, 0,
                                     0, 0};
  ASSERT_EQ(Api()->table->Trap(Api(), cp_, &conditions, handler,
                               reinterpret_cast<uint64_t>(&intrusion), 0,
                               nullptr, nullptr, nullptr),
            kResultOk);
  const size_t delivered_before = net_.driver().delivery_results().size();
  ASSERT_EQ(PutString(bp_, "good"), kResultOk);
  std::string got;
  ASSERT_EQ(WaitAndGetString(cp_, &got), kResultOk);
  EXPECT_EQ(got, "good");
  net_.driver().WaitForIdle();
  ASSERT_TRUE(intrusion.ran);
  EXPECT_EQ(intrusion.result, kResultInvalidArgument);
  const std::vector<Result> results = net_.driver().delivery_results();
  ASSERT_GT(results.size(), delivered_before);
  for (size_t i = delivered_before; i < results.size(); ++i) {
    EXPECT_EQ(results[i], kResultOk) << i;
  }
}

// The refusal fixture with two routes over the client's link to the broker,
// a portal pair on each, so that two threads can each hold a message of
// that one link: a parcel that fires a trap keeps its message in hand on
// the delivering thread for as long as the trap's handler runs.
class NodeLinkTwoRouteTest : public NodeLinkRefusalTest {
 protected:
  void SetUp() override {
    broker_ = net_.CreateNode(true);
    client_ = net_.CreateNode(false);
    std::vector<Handle> at_broker, at_client;
    net_.Connect(broker_, 0, 2, client_, kConnectToBroker, 2, &at_broker,
                 &at_client);
    bp_ = at_broker[0];
    cp_ = at_client[0];
    second_cp_ = at_client[1];
    auto [a, b] = net_.NewTransportPair();
    helper_ = DriverTransport::Create(DriverObjectHolder(driver(), a));
    net_.driver().CloseHandle(b);
  }

  // The first parcel on route |sublink|, from the broker.
  static std::unique_ptr<Message> FirstParcel(SublinkId sublink,
                                              const std::string& data) {
    return Build<msg::ParcelDelivery>([&](auto& p, Message& m) {
      p.sublink = sublink;
      p.sequence_number = 0;
      p.num_subparcels = 1;
      p.subparcel_index = 0;
      p.parcel_data = m.AllocateArray<uint8_t>(data.size());
      std::memcpy(m.MutableArrayBytes(p.parcel_data).data(), data.data(),
                  data.size());
    });
  }

  // Runs |*action| on the thread that brings |portal| its next parcel,
  // while that parcel's message is in hand.
  void TrapNextParcel(Handle portal, std::function<void()>* action) {
    const TrapHandler handler = [](const TrapEvent* event) {
      if (!(event->flags & kTrapNewLocalParcel)) return;
      (*reinterpret_cast<std::function<void()>*>(event->context))();
    };
    const TrapConditions conditions = {sizeof(conditions), kTrapNewLocalParcel,
                                       0, 0, 0};
    ASSERT_EQ(Api()->table->Trap(Api(), portal, &conditions, handler,
                                 reinterpret_cast<uint64_t>(action), 0, nullptr,
                                 nullptr, nullptr),
              kResultOk);
  }

  Handle second_cp_ = 0;
};

// A violation found on a thread that holds no message of the link fails the
// link there and then; the message another thread has in hand meanwhile is
// not blamed for it.
TEST_F(NodeLinkTwoRouteTest,
       ViolationOnAThreadWithoutAMessageFailsTheLinkNotTheMessageInHand) {
  Ref<NodeLink> link = client()->GetBrokerLink();
  ASSERT_TRUE(link);
  bool failed_at_once = false;
  std::function<void()> in_hand = [&] {
    std::thread other([&] { link->OnPeerViolation(); });
    other.join();
    failed_at_once = client()->GetBrokerLink() == nullptr;
  };
  TrapNextParcel(cp_, &in_hand);
  Result result = kResultUnknown;
  std::thread delivering(
      [&] { result = Inject(kAtClient, *FirstParcel(0, "good")); });
  delivering.join();
  EXPECT_TRUE(failed_at_once);
  EXPECT_EQ(result, kResultOk);
}

// Two threads each hold a message of the same link, the later one's taken
// in hand after the earlier one's. A violation found while handling the
// earlier message refuses that message, on its own thread, and not the one
// the other thread holds.
TEST_F(NodeLinkTwoRouteTest, ViolationRefusesTheMessageInHandOnItsOwnThread) {
  Ref<NodeLink> link = client()->GetBrokerLink();
  ASSERT_TRUE(link);
  std::latch earlier_in_hand(1);
  std::latch later_in_hand(1);
  std::latch violation_found(1);
  std::latch later_done(1);
  std::function<void()> earlier = [&] {
    earlier_in_hand.count_down();
    later_in_hand.wait();
    link->OnPeerViolation();
    violation_found.count_down();
    // The later message leaves first, as nested messages do on one thread.
    later_done.wait();
  };
  std::function<void()> later = [&] {
    later_in_hand.count_down();
    violation_found.wait();
  };
  TrapNextParcel(second_cp_, &earlier);
  TrapNextParcel(cp_, &later);
  Result earlier_result = kResultUnknown;
  Result later_result = kResultUnknown;
  std::thread earlier_thread(
      [&] { earlier_result = Inject(kAtClient, *FirstParcel(1, "refused")); });
  earlier_in_hand.wait();
  std::thread later_thread([&] {
    later_result = Inject(kAtClient, *FirstParcel(0, "good"));
    later_done.count_down();
  });
  later_thread.join();
  earlier_thread.join();
  EXPECT_EQ(earlier_result, kResultInvalidArgument);
  EXPECT_EQ(later_result, kResultOk);
  // The violation went to the message, not to the link at once (the test
  // driver leaves a link that refused a message standing).
  EXPECT_TRUE(client()->GetBrokerLink());
}

// A relayed message is its source node's, passed on unread by the broker:
// one the link to the source refuses fails that link, never the broker's
// link that carried it (which would cut the node off from every other).
TEST_F(NodeLinkRefusalTest, RefusedRelayedMessageFailsOnlyTheSourcesLink) {
  const Handle other = net_.CreateNode(false);
  Handle bp2, op;
  net_.ConnectClient(broker_, other, &bp2, &op);
  const NodeName other_name = NodeFrom(other)->GetAssignedName();
  client()->EstablishLink(other_name, [](Ref<NodeLink>) {});
  ASSERT_TRUE(
      WaitUntil([&] { return client()->GetLink(other_name) != nullptr; }));

  auto relayed = Build<msg::RelayedMessage>([&](auto& p, Message& m) {
    p.source = other_name;
    p.data = m.AllocateArray<uint8_t>(10);
  });
  EXPECT_EQ(Inject(kAtClient, *relayed), kResultOk);
  EXPECT_TRUE(WaitUntil([&] { return !client()->GetLink(other_name); }));
  // The broker's link stands and carries parcels.
  ASSERT_TRUE(client()->GetBrokerLink());
  ASSERT_EQ(PutString(bp_, "still here"), kResultOk);
  std::string got;
  ASSERT_EQ(WaitAndGetString(cp_, &got), kResultOk);
  EXPECT_EQ(got, "still here");
}

}  // namespace
}  // namespace zavik

namespace zavik {
namespace {

// The bypassing end needs a link state on a link whose memory is full and
// cannot grow: the step ends in disconnection instead of asking again and
// again.
TEST(RouteExtensionTest, BypassWithoutLinkStateMemoryDisconnects) {
  NodeNetwork net;
  const Handle broker = net.CreateNode(true);
  const Handle first = net.CreateNode(false);
  const Handle second = net.CreateNode(false);
  Handle b1, c1, b2, c2;
  net.ConnectClient(broker, first, &b1, &c1);
  net.ConnectClient(broker, second, &b2, &c2);
  const NodeName first_name = NodeFrom(first)->GetAssignedName();
  const NodeName second_name = NodeFrom(second)->GetAssignedName();
  NodeFrom(first)->EstablishLink(second_name, [](Ref<NodeLink>) {});
  ASSERT_TRUE(WaitUntil([&] {
    return NodeFrom(second)->GetLink(first_name) &&
           NodeFrom(first)->GetLink(second_name);
  }));

  Handle x, y;
  ASSERT_EQ(Api()->table->OpenPortals(Api(), broker, 0, nullptr, &x, &y),
            kResultOk);
  ASSERT_EQ(PutString(b1, "x", {x}), kResultOk);
  std::string got;
  std::vector<Handle> handles;
  ASSERT_EQ(WaitAndGetString(c1, &got, &handles), kResultOk);
  const Handle x1 = handles[0];
  net.Track(x1);
  ASSERT_TRUE(WaitUntil(
      [&] { return NumSublinks(NodeFrom(broker), first_name) == 2; }));

  // Every 64-byte block of the clients' link taken, and no new memory.
  net.driver().set_fail_shared_memory_allocations(true);
  Ref<NodeLinkMemory> memory = NodeFrom(second)->GetLink(first_name)->memory();
  std::vector<Fragment> taken;
  for (;;) {
    Fragment f = memory->AllocateFragment(64);
    if (f.is_null()) break;
    taken.push_back(f);
  }
  ASSERT_GT(taken.size(), 1000u);

  ASSERT_EQ(PutString(b2, "y", {y}), kResultOk);
  ASSERT_EQ(WaitAndGetString(c2, &got, &handles), kResultOk);
  const Handle y2 = handles[0];
  net.Track(y2);
  EXPECT_TRUE(
      WaitUntil([&] { return PortalStatusFlags(y2) & kPortalStatusDead; }));
  EXPECT_TRUE(WaitUntil(
      [&] { return PortalStatusFlags(x1) & kPortalStatusPeerClosed; }));
  net.driver().set_fail_shared_memory_allocations(false);
  for (const Fragment& f : taken) memory->FreeFragment(f);
}

}  // namespace
}  // namespace zavik

namespace zavik {
namespace {

Router* RouterFrom(Handle portal) {
  return static_cast<Router*>(ApiObject::FromHandle(portal));
}

// Two routes joined on the broker lose the joint: the far ends end up
// linked to each other, wherever they are.
TEST(RouteExtensionTest, MergedRoutesAreBypassed) {
  enum Where { kBothHere, kOneHere, kNoneHere };
  for (const Where where : {kBothHere, kOneHere, kNoneHere}) {
    SCOPED_TRACE(where);
    NodeNetwork net;
    const Handle broker = net.CreateNode(true);
    const Handle c1 = net.CreateNode(false);
    const Handle c2 = net.CreateNode(false);
    Handle b1 = 0, p1 = 0, b2 = 0, p2 = 0;
    if (where == kNoneHere) {
      net.ConnectClient(broker, c1, &b1, &p1);
      net.ConnectClient(broker, c2, &b2, &p2);
    } else if (where == kOneHere) {
      net.ConnectClient(broker, c1, &b1, &p1);
      ASSERT_EQ(Api()->table->OpenPortals(Api(), broker, 0, nullptr, &b2, &p2),
                kResultOk);
      net.Track(p2);
    } else {
      ASSERT_EQ(Api()->table->OpenPortals(Api(), broker, 0, nullptr, &b1, &p1),
                kResultOk);
      ASSERT_EQ(Api()->table->OpenPortals(Api(), broker, 0, nullptr, &b2, &p2),
                kResultOk);
      net.Track(p1);
      net.Track(p2);
    }
    net.Untrack(b1);
    net.Untrack(b2);
    ASSERT_EQ(Api()->table->MergePortals(Api(), b1, b2, 0, nullptr), kResultOk);

    for (int i = 0; i < 10; ++i) {
      const std::string there = "to p2 " + std::to_string(i);
      const std::string back = "to p1 " + std::to_string(i);
      ASSERT_EQ(PutString(p1, there), kResultOk);
      ASSERT_EQ(PutString(p2, back), kResultOk);
      std::string got;
      ASSERT_EQ(WaitAndGetString(p2, &got), kResultOk);
      EXPECT_EQ(got, there);
      ASSERT_EQ(WaitAndGetString(p1, &got), kResultOk);
      EXPECT_EQ(got, back);
    }
    // The ends link to each other: locally when both share a node, else
    // over a link that bypasses the broker's two routers.
    Node* b = NodeFrom(broker);
    EXPECT_TRUE(WaitUntil([&] {
      switch (where) {
      case kBothHere: {
        Ref<RouterLink> link = RouterFrom(p1)->outward_link_for_testing();
        return link && link->GetLocalPeer().get() == RouterFrom(p2);
      }
      case kOneHere: {
        Ref<RouterLink> link = RouterFrom(p2)->outward_link_for_testing();
        return link && link->AsRemoteLink() &&
               NumSublinks(b, NodeFrom(c1)->GetAssignedName()) == 1;
      }
      case kNoneHere:
        return NumSublinks(b, NodeFrom(c1)->GetAssignedName()) == 0 &&
               NumSublinks(b, NodeFrom(c2)->GetAssignedName()) == 0;
      }
      return false;
    }));
    ASSERT_EQ(PutString(p1, "after"), kResultOk);
    std::string got;
    ASSERT_EQ(WaitAndGetString(p2, &got), kResultOk);
    EXPECT_EQ(got, "after");

    net.Untrack(p1);
    ASSERT_EQ(CloseHandle(p1), kResultOk);
    EXPECT_TRUE(WaitUntil(
        [&] { return PortalStatusFlags(p2) & kPortalStatusPeerClosed; }));
  }
}

}  // namespace
}  // namespace zavik
