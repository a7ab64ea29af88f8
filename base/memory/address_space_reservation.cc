/*
 * Forwards the release of the emergency address-space reservation to the corvane allocator and
 * returns its result unchanged.
 */
#include "base/memory/address_space_reservation.h"

#include "corvane/out_of_memory.h"

namespace base {

bool ReleaseAddressSpaceReservation() {
  return corvane::ReleaseReservedAddressSpace();
}

}  // namespace base
