/*
 * Keeps the status word the two sides of a link share: each side marks itself stable, and a side
 * may lock the link only while both are stable and no lock is held. A side that tries too early
 * sets its waiting bit instead, which ResetWaitingBit clears once the other side is stable; Unlock
 * drops only the caller's own lock bit. Every change is a compare-and-exchange loop that rereads
 * the word on failure, since the other side may change it at any moment.
 */
#include "zavik/router_link_state.h"

#include <cstring>
#include <new>

namespace zavik {

// static
RouterLinkState* RouterLinkState::Initialize(void* where) {
  // Zeroes the whole record, reserved bytes and padding included, before constructing it in place.
  std::memset(where, 0, sizeof(RouterLinkState));
  auto* state = new (where) RouterLinkState;
  state->ref_count.store(1, std::memory_order_relaxed);
  state->status.store(0, std::memory_order_relaxed);
  state->allowed_bypass_request_source = NodeName();
  std::memset(state->reserved, 0, sizeof(state->reserved));
  return state;
}

void RouterLinkState::MarkSideStable(LinkSide side) {
  const uint32_t bit = StableBit(side);
  uint32_t expected = status.load(std::memory_order_relaxed);
  // Stops as soon as the bit is seen set, so marking a side twice changes nothing.
  while (!(expected & bit) &&
         !status.compare_exchange_weak(expected, expected | bit,
                                       std::memory_order_acq_rel,
                                       std::memory_order_relaxed)) {
  }
}

bool RouterLinkState::TryLock(LinkSide side) {
  const uint32_t stable = StableBit(side);
  const uint32_t other_stable = StableBit(Opposite(side));
  const uint32_t lock = LockBit(side);
  const uint32_t waiting = WaitingBit(side);
  uint32_t expected = kBothStable;
  // Fast path: both sides stable with nobody waiting or locked, so one exchange takes the lock;
  // the acquire pairs with the release in Unlock.
  if (status.compare_exchange_strong(expected, kBothStable | lock,
                                     std::memory_order_acquire,
                                     std::memory_order_relaxed)) {
    return true;
  }
  for (;;) {
    if (expected & (kLockedBySideA | kLockedBySideB)) return false;
    if (!(expected & stable)) return false;
    uint32_t desired;
    // With the other side stable, the caller's waiting bit is cleared as the lock is set.
    // Otherwise a first try only records waiting and returns false (side A turns 0x01 into 0x05),
    // and a second try fails without change.
    if (expected & other_stable) {
      desired = (expected & ~waiting) | lock;
    } else {
      if (expected & waiting) return false;
      desired = expected | waiting;
    }
    if (status.compare_exchange_weak(expected, desired,
                                     std::memory_order_acquire,
                                     std::memory_order_relaxed)) {
      return (desired & lock) != 0;
    }
  }
}

void RouterLinkState::Unlock(LinkSide side) {
  const uint32_t lock = LockBit(side);
  uint32_t expected = kBothStable | lock;
  if (status.compare_exchange_strong(expected, kBothStable,
                                     std::memory_order_release,
                                     std::memory_order_relaxed)) {
    return;
  }
  while ((expected & lock) &&
         !status.compare_exchange_weak(expected, expected & ~lock,
                                       std::memory_order_release,
                                       std::memory_order_relaxed)) {
  }
}

bool RouterLinkState::ResetWaitingBit(LinkSide side) {
  const uint32_t waiting = WaitingBit(side);
  uint32_t expected = kBothStable | waiting;
  if (status.compare_exchange_strong(expected, kBothStable,
                                     std::memory_order_relaxed)) {
    return true;
  }
  for (;;) {
    if ((expected & kBothStable) != kBothStable ||
        (expected & (kLockedBySideA | kLockedBySideB)) ||
        !(expected & waiting)) {
      return false;
    }
    if (status.compare_exchange_weak(expected, expected & ~waiting,
                                     std::memory_order_relaxed)) {
      return true;
    }
  }
}

}  // namespace zavik
