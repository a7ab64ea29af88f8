// Gives back the allocator's spare address space when memory runs out.
#ifndef BASE_MEMORY_ADDRESS_SPACE_RESERVATION_H_
#define BASE_MEMORY_ADDRESS_SPACE_RESERVATION_H_

namespace base {

// Releases the allocator's emergency address-space reservation. True when
// there was one, in which case a failed allocation is worth retrying.
bool ReleaseAddressSpaceReservation();

}  // namespace base

#endif  // BASE_MEMORY_ADDRESS_SPACE_RESERVATION_H_
