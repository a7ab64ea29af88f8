// The record the two ends of a central link share to agree on stability
// and on which end may lock the link for closure or bypass. For a link
// between nodes it lives in shared memory, so every change of the status
// is an atomic compare-and-exchange.
#ifndef ZAVIK_ROUTER_LINK_STATE_H_
#define ZAVIK_ROUTER_LINK_STATE_H_

#include <atomic>
#include <cstdint>

#include "zavik/features.h"

namespace zavik {

struct RouterLinkState {
  static constexpr uint32_t kSideAStable = 0x01;
  static constexpr uint32_t kSideBStable = 0x02;
  static constexpr uint32_t kSideAWaiting = 0x04;
  static constexpr uint32_t kSideBWaiting = 0x08;
  static constexpr uint32_t kLockedBySideA = 0x10;
  static constexpr uint32_t kLockedBySideB = 0x20;
  static constexpr uint32_t kBothStable = kSideAStable | kSideBStable;

  // A state in place: reference count 1, status 0, the rest zero.
  static RouterLinkState* Initialize(void* where);

  void MarkSideStable(LinkSide side);
  bool TryLock(LinkSide side);
  void Unlock(LinkSide side);
  bool ResetWaitingBit(LinkSide side);

  static uint32_t StableBit(LinkSide side) {
    return side == LinkSide::kA ? kSideAStable : kSideBStable;
  }
  static uint32_t WaitingBit(LinkSide side) {
    return side == LinkSide::kA ? kSideAWaiting : kSideBWaiting;
  }
  static uint32_t LockBit(LinkSide side) {
    return side == LinkSide::kA ? kLockedBySideA : kLockedBySideB;
  }

  std::atomic<uint32_t> ref_count;
  std::atomic<uint32_t> status;
  NodeName allowed_bypass_request_source;
  uint8_t reserved[40];
};
static_assert(sizeof(RouterLinkState) == 64);

}  // namespace zavik

#endif  // ZAVIK_ROUTER_LINK_STATE_H_
