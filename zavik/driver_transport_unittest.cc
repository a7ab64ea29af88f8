/*
 * Tests DriverTransport over the test driver: two connected transports are made in SetUp, messages
 * cross to a listening side, and the test driver's delivery results show what OnActivity returned
 * for each delivery. Further tests cover activity with no listener, contexts that are not
 * transports, and a transport whose handle was taken. The features test checks the enable/disable
 * resolution of node options and the text forms of names and sides.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "zavik/driver_transport.h"
#include "zavik/features.h"
#include "zavik/node_messages.h"
#include "zavik/router.h"
#include "zavik/test/test_driver.h"

namespace zavik {
namespace {

// Records the sublink of each RouteDisconnection and counts transport errors, and accepts every
// message.
class CountingListener : public NodeMessageListener {
 public:
  bool OnRouteDisconnection(Message& message) override {
    sublinks.push_back(message.params<msg::RouteDisconnection>().sublink);
    return true;
  }
  void OnTransportError() override { ++errors; }
  std::vector<SublinkId> sublinks;
  int errors = 0;
};

class DriverTransportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Both transports are new, made without source transports.
    std::tie(first_, second_) =
        DriverTransport::CreatePair(driver_.driver(), nullptr, nullptr);
  }
  test::TestDriver driver_;
  Ref<DriverTransport> first_;
  Ref<DriverTransport> second_;
};

TEST_F(DriverTransportTest, MessagesCrossOnTheDeliveryThread) {
  auto listener = MakeRefCounted<CountingListener>();
  second_->set_listener(listener);
  ASSERT_EQ(second_->Activate(), kResultOk);
  for (SublinkId sublink : {3, 4}) {
    auto message = NewNodeMessage<msg::RouteDisconnection>();
    message->set_params(msg::RouteDisconnection{{}, sublink});
    // Each transmit goes from first_ and is delivered to second_'s listener.
    ASSERT_EQ(first_->Transmit(*message), kResultOk);
  }
  // A message of no known form is refused with 3.
  const uint8_t junk[10] = {};
  // The raw driver call bypasses Message serialization. The driver accepts the send, and
  // OnActivity's refusal shows up only in delivery_results.
  ASSERT_EQ(driver_.driver()->table->Transmit(
                driver_.driver(), first_->driver_object().handle(), junk,
                sizeof(junk), nullptr, 0, 0, nullptr),
            kResultOk);
  // Delivery is asynchronous, so results are checked only once the driver is idle.
  driver_.WaitForIdle();
  EXPECT_EQ(listener->sublinks, (std::vector<SublinkId>{3, 4}));
  EXPECT_EQ(
      driver_.delivery_results(),
      (std::vector<Result>{kResultOk, kResultOk, kResultInvalidArgument}));

  // Deactivation gives back the reference the driver held.
  const int32_t refs = second_->ref_count_for_testing();
  // Deactivation completes through OnActivity's deactivated branch, which clears the listener and
  // drops one reference.
  ASSERT_EQ(second_->Deactivate(), kResultOk);
  driver_.WaitForIdle();
  EXPECT_EQ(second_->ref_count_for_testing(), refs - 1);
  EXPECT_FALSE(second_->listener());
}

// Activity while nobody listens: a message is refused, an error or a
// deactivation is accepted and reaches nobody.
TEST_F(DriverTransportTest, ActivityWithoutListener) {
  ASSERT_EQ(second_->Activate(), kResultOk);
  const DriverHandle handle = second_->driver_object().handle();
  auto message = NewNodeMessage<msg::RouteDisconnection>();
  const std::span<const uint8_t> bytes = message->data();
  // There is no listener, so a well-formed message is refused.
  EXPECT_EQ(driver_.Deliver(handle, bytes.data(), bytes.size(), nullptr, 0, 0),
            kResultInvalidArgument);
  EXPECT_EQ(
      driver_.Deliver(handle, nullptr, 0, nullptr, 0, kTransportActivityError),
      kResultOk);
  // Flags 3 is a deactivation: bit 1 is tested first.
  const int32_t refs = second_->ref_count_for_testing();
  // Both flags together take the deactivation branch, shown by the reference count dropping by
  // one.
  EXPECT_EQ(
      driver_.Deliver(handle, nullptr, 0, nullptr, 0,
                      kTransportActivityError | kTransportActivityDeactivated),
      kResultOk);
  EXPECT_EQ(second_->ref_count_for_testing(), refs - 1);
}

TEST_F(DriverTransportTest, ActivityHandlerChecksItsContext) {
  // A null context is rejected before anything is dereferenced.
  EXPECT_EQ(DriverTransport::OnActivity(0, nullptr, 0, nullptr, 0, 0, nullptr),
            kResultInvalidArgument);
  // A context that is another object of the core.
  auto [a, b] = Router::CreatePair();
  // A router is an API object of another kind, so the kind check rejects it.
  EXPECT_EQ(DriverTransport::OnActivity(reinterpret_cast<uintptr_t>(a.get()),
                                        nullptr, 0, nullptr, 0, 0, nullptr),
            kResultInvalidArgument);
  a->Close();
  b->Close();
}

TEST_F(DriverTransportTest, DeactivateWithoutHandle) {
  // Taking the driver object leaves second_ with handle 0.
  DriverObjectHolder taken = second_->TakeDriverObject();
  EXPECT_EQ(second_->Deactivate(), kResultFailedPrecondition);
  EXPECT_EQ(first_->Close(), kResultInvalidArgument);
}

TEST(FeaturesTest, FromOptionsAndText) {
  // 7 is not a known feature id and is ignored, so only the side-local allocation entry sets bit
  // 1.
  const uint32_t listed[] = {7, kFeatureSideLocalAllocation};
  NodeOptions options = {sizeof(options), 0, 0, listed, 2, nullptr, 0};
  EXPECT_EQ(Features::FromNodeOptions(&options).bits(), 1u);
  // The same list is now also disabled, and the disabled list wins, so the result is 0.
  options.disabled_features = listed;
  options.num_disabled_features = 2;
  EXPECT_EQ(Features::FromNodeOptions(&options).bits(), 0u);
  EXPECT_EQ(Features::FromNodeOptions(nullptr).bits(), 0u);

  // Word 0 (1) gives "0000000000000001" and word 1 (0xAB) gives "00000000000000ab", joined in that
  // order.
  EXPECT_EQ((NodeName{{1, 0xAB}}).ToString(),
            "000000000000000100000000000000ab");
  EXPECT_STREQ(LinkSideToString(LinkSide::kB), "B");
}

}  // namespace
}  // namespace zavik
