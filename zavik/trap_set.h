// One-shot traps on a portal's conditions, and the dispatcher that runs
// their handlers once the portal's lock is released.
#ifndef ZAVIK_TRAP_SET_H_
#define ZAVIK_TRAP_SET_H_

#include <cstdint>
#include <vector>

#include "absl/container/inlined_vector.h"
#include "zavik/api.h"

namespace zavik {

class ParcelQueue;

class TrapEventDispatcher {
 public:
  TrapEventDispatcher();
  TrapEventDispatcher(const TrapEventDispatcher&) = delete;
  TrapEventDispatcher& operator=(const TrapEventDispatcher&) = delete;
  ~TrapEventDispatcher();

  void DeferEvent(TrapHandler handler, uint64_t context, uint32_t flags,
                  const PortalStatus& status);
  // Runs every queued event in order, then forgets them.
  void DispatchAll();

 private:
  struct Event {
    TrapHandler handler;
    uint64_t context;
    uint32_t flags;
    PortalStatus status;
  };
  absl::InlinedVector<Event, 4> events_;
};

class TrapSet {
 public:
  enum class UpdateReason {
    kNewLocalParcel = 1,
    kStatusChanged = 2,
    kLocalParcelConsumed = 3,
  };

  TrapSet();
  ~TrapSet();

  // 9, with what is met, when a condition holds already; else installs.
  Result Add(const TrapConditions& conditions, TrapHandler handler,
             uint64_t context, uint32_t status_flags,
             const ParcelQueue& inbound, uint32_t* satisfied_flags,
             PortalStatus* status);
  void UpdatePortalStatus(uint32_t status_flags, const ParcelQueue& inbound,
                          UpdateReason reason, TrapEventDispatcher& dispatcher);
  void RemoveAll(TrapEventDispatcher& dispatcher);
  bool empty() const { return traps_.empty(); }

 private:
  struct Trap {
    TrapConditions conditions;
    TrapHandler handler;
    uint64_t context;
  };
  std::vector<Trap> traps_;
};

// Writes the portal status record for |status| (size at most 32).
void FillPortalStatus(uint32_t flags, const ParcelQueue& inbound,
                      PortalStatus* status);

}  // namespace zavik

#endif  // ZAVIK_TRAP_SET_H_
