#include <cstdio>
#include <string>

#include <gtest/gtest.h>

#include "zavik/local_router_link.h"
#include "zavik/parcel.h"
#include "zavik/router.h"
#include "zavik/router_link_state.h"

namespace zavik {
namespace {

constexpr LinkSide A = LinkSide::kA;
constexpr LinkSide B = LinkSide::kB;

// The typical moves of a central link, one after another on one state.
TEST(RouterLinkStateTest, Transitions) {
  alignas(8) uint8_t storage[sizeof(RouterLinkState)];
  RouterLinkState* state = RouterLinkState::Initialize(storage);
  auto status = [&] { return state->status.load(); };
  EXPECT_EQ(state->ref_count.load(), 1u);
  EXPECT_EQ(status(), 0x00u);

  EXPECT_FALSE(state->TryLock(A));  // Not stable.
  EXPECT_EQ(status(), 0x00u);
  state->MarkSideStable(A);
  EXPECT_EQ(status(), 0x01u);
  EXPECT_FALSE(state->TryLock(B));  // B is not stable.
  EXPECT_EQ(status(), 0x01u);
  EXPECT_FALSE(state->TryLock(A));  // A waits for B.
  EXPECT_EQ(status(), 0x05u);
  EXPECT_FALSE(state->ResetWaitingBit(A));  // B still not stable.
  state->MarkSideStable(B);
  EXPECT_EQ(status(), 0x07u);
  EXPECT_TRUE(state->ResetWaitingBit(A));
  EXPECT_EQ(status(), 0x03u);
  EXPECT_TRUE(state->TryLock(A));
  EXPECT_EQ(status(), 0x13u);
  EXPECT_FALSE(state->TryLock(B));
  EXPECT_EQ(status(), 0x13u);
  state->Unlock(B);  // Not B's lock.
  EXPECT_EQ(status(), 0x13u);
  state->Unlock(A);
  EXPECT_EQ(status(), 0x03u);
}

TEST(LocalRouterLinkTest, PairBehaviour) {
  auto [a, b] = Router::CreatePair();
  auto link = a->outward_link_for_testing();
  ASSERT_TRUE(link);
  EXPECT_EQ(link->GetLinkType(), LinkType::kCentral);
  EXPECT_EQ(link->GetLocalPeer().get(), b.get());

  char address[32];
  std::snprintf(address, sizeof(address), "%p", static_cast<void*>(b.get()));
  EXPECT_EQ(link->Describe(),
            std::string("A-side link to local peer ") + address + " on B side");

  // A stable pair locks at once; the locking side cannot be asked for a
  // bypass by itself.
  const NodeName name{{1, 2}};
  ASSERT_TRUE(link->TryLockForBypass(name));
  EXPECT_FALSE(link->CanNodeRequestBypass(name));
  auto other = b->outward_link_for_testing();
  EXPECT_TRUE(other->CanNodeRequestBypass(name));
  EXPECT_FALSE(other->CanNodeRequestBypass(NodeName{{1, 3}}));
  link->UnlockLink();

  // Once side B is detached, side A's parcels go nowhere.
  other->Deactivate();
  EXPECT_FALSE(link->GetLocalPeer());
  link->SendParcel(std::make_unique<Parcel>());
  a->Close();
  b->Close();
}

TEST(LinkTypeTest, Text) {
  EXPECT_STREQ(LinkTypeToString(LinkType::kBridge), "bridge");
  EXPECT_STREQ(LinkTypeToString(LinkType::kPeripheralInward),
               "peripheral-inward");
  EXPECT_STREQ(LinkTypeToString(static_cast<LinkType>(9)), "central");
}

}  // namespace
}  // namespace zavik
