// The routing core's outside interface: result codes, handles, the records
// that callers pass in, the driver table that an embedder supplies, and the
// table of entry points returned by GetZavikApi.
#ifndef ZAVIK_API_H_
#define ZAVIK_API_H_

#include <cstddef>
#include <cstdint>

namespace zavik {

using Result = uint32_t;
// The values skip 1, 4, 7 and 13, so compare against the named constants rather than a numeric
// range.
inline constexpr Result kResultOk = 0;
inline constexpr Result kResultUnknown = 2;
// Returned by every entry point except destroy for a zero or wrong-kind handle, a missing required
// pointer or a record whose size field is too small.
inline constexpr Result kResultInvalidArgument = 3;
// The tests get this from Put or Get on a portal whose peer is closed and that holds no parcels.
inline constexpr Result kResultNotFound = 5;
// The tests get this when a get of either kind is attempted while a two-phase get is still open on
// the same portal.
inline constexpr Result kResultAlreadyExists = 6;
// Get returns this when the buffers are too small, writing back the sizes needed without taking
// the parcel.
inline constexpr Result kResultResourceExhausted = 8;
// The tests see this for a trap whose condition already holds, a merge after traffic, and a reject
// of a parcel made on the same node.
inline constexpr Result kResultFailedPrecondition = 9;
inline constexpr Result kResultAborted = 10;
// ConnectNode returns this for more than 12 initial portals.
inline constexpr Result kResultOutOfRange = 11;
// Box returns this for any type other than driver or application object, including kBoxSubparcel.
inline constexpr Result kResultUnimplemented = 12;
// Get returns this when the portal is empty but its peer is still open.
inline constexpr Result kResultUnavailable = 14;

// The address of an ApiObject, or 0.
using Handle = uint64_t;
// An object of the driver; 0 is none.
using DriverHandle = uint64_t;
// A two-phase put or get; the address of the parcel it holds.
using Transaction = uintptr_t;

// Flags of the entry points.
inline constexpr uint32_t kCreateNodeAsBroker = 1;
// With this flag a Get into a 4-byte buffer of a 10-byte parcel copies "0123", reports 4 and still
// consumes the whole parcel.
inline constexpr uint32_t kGetAllowPartial = 1;
inline constexpr uint32_t kGetOverlapped = 2;
inline constexpr uint32_t kBeginPutAllowPartial = 1;
// On EndPut it discards the reserved parcel. On EndGet it ends the get but leaves the parcel to be
// read again.
inline constexpr uint32_t kEndAbort = 1;
// Unbox copies the contents out and keeps the box and the handle's reference.
inline constexpr uint32_t kUnboxShallow = 1;

// Portal status flags and trap condition/event flags.
inline constexpr uint32_t kPortalStatusPeerClosed = 1;
// Set together with PeerClosed once the peer is closed and no parcels remain. It appears at once
// if nothing was queued, or after the last queued parcel is taken.
inline constexpr uint32_t kPortalStatusDead = 2;
// Delivered once to each trap still installed when its portal is closed.
inline constexpr uint32_t kTrapRemoved = 0x1;
inline constexpr uint32_t kTrapPeerClosed = 0x2;
inline constexpr uint32_t kTrapDead = 0x4;
// The count must be strictly above the minimum. With min_local_parcels 1 the trap fires when the
// second parcel arrives, and with min 0 one queued parcel already satisfies it.
inline constexpr uint32_t kTrapAboveMinLocalParcels = 0x8;
// Also strict. With min_local_bytes 4, parcels of 3 and then 2 bytes fire it at 5 bytes.
inline constexpr uint32_t kTrapAboveMinLocalBytes = 0x10;
inline constexpr uint32_t kTrapNewLocalParcel = 0x80;
// The tests see this bit ORed into the event flags for events raised while an entry point is
// running.
inline constexpr uint32_t kTrapWithinApiCall = 0x200;

// Each record starts with its size in bytes.
struct NodeOptions {
  // Entry points compare this against sizeof(NodeOptions); a larger value is accepted, a smaller
  // one refused.
  uint64_t size;
  uint32_t memory_flags;
  uint32_t reserved;
  const uint32_t* enabled_features;
  uint64_t num_enabled_features;
  const uint32_t* disabled_features;
  uint64_t num_disabled_features;
};
// 8 + 4 + 4 + 8 + 8 + 8 + 8 = 48; the layout is fixed across the C boundary, and tests rely on 47
// being too small.
static_assert(sizeof(NodeOptions) == 48);

struct PortalStatus {
  uint64_t size;
  uint32_t flags;
  uint32_t reserved;
  uint64_t num_local_parcels;
  uint64_t num_local_bytes;
};
// 8 + 4 + 4 + 8 + 8 = 32, the minimum size QueryPortalStatus and Trap accept.
static_assert(sizeof(PortalStatus) == 32);

struct TrapConditions {
  uint64_t size;
  uint32_t flags;
  uint32_t reserved;
  uint64_t min_local_parcels;
  uint64_t min_local_bytes;
};
// Same 32-byte layout as PortalStatus; Trap refuses a conditions record smaller than this.
static_assert(sizeof(TrapConditions) == 32);

struct TrapEvent {
  uint64_t size;
  uint64_t context;
  uint32_t flags;
  uint32_t reserved;
  // The test handler copies the pointed-to status during the call instead of keeping the pointer.
  const PortalStatus* status;
};
// 8 + 8 + 4 + 4 + 8 = 32 on a platform with 8-byte pointers, which this assertion requires.
static_assert(sizeof(TrapEvent) == 32);
using TrapHandler = void (*)(const TrapEvent* event);

// What an application object's owner supplies to carry it in a box.
using ApplicationObjectSerializer = Result (*)(uint64_t object, uint32_t flags,
                                               const void* options, void* data,
                                               size_t* num_bytes,
                                               Handle* handles,
                                               size_t* num_handles);
using ApplicationObjectDestructor = void (*)(uint64_t object, uint32_t flags,
                                             const void* options);

// The object is a driver handle; Box refuses 0 and pairs it with the node's driver.
inline constexpr uint32_t kBoxDriverObject = 0;
// The object is an opaque value of the caller's, carried with its serializer and destructor.
inline constexpr uint32_t kBoxApplicationObject = 1;
// Accepted by the record layout, but Box reports it unimplemented.
inline constexpr uint32_t kBoxSubparcel = 2;

struct BoxContents {
  uint64_t size;
  uint32_t type;
  uint32_t reserved;
  // The driver object, the application object or the subparcel handle.
  uint64_t object;
  // Read only for kBoxApplicationObject.
  ApplicationObjectSerializer serializer;
  // The tests see this called once when a full application box is closed, and not at all after a
  // non-shallow Unbox takes the object.
  ApplicationObjectDestructor destructor;
};
// 8 + 4 + 4 + 8 + 8 + 8 = 40 on a platform with 8-byte pointers; a size of 39 is refused.
static_assert(sizeof(BoxContents) == 40);

// Activity of a transport, reported by the driver to the core.
inline constexpr uint32_t kTransportActivityError = 1;
inline constexpr uint32_t kTransportActivityDeactivated = 2;
using TransportActivityHandler = Result (*)(uint64_t context, const void* data,
                                            size_t num_bytes,
                                            const DriverHandle* handles,
                                            size_t num_handles, uint32_t flags,
                                            const void* options);

struct ZavikDriver;
// Filled by GetSharedMemoryInfo; like the other records it begins with its size.
struct SharedMemoryInfo {
  uint64_t size;
  uint64_t region_num_bytes;
};

// The driver's table. Slot 0 is never called by the core.
struct ZavikDriverTable {
  void (*destroy)(const ZavikDriver* driver);
  // The core passes handles it owns, such as the transport given to ConnectNode.
  Result (*Close)(const ZavikDriver* driver, DriverHandle handle,
                  uint32_t flags, const void* options);
  Result (*Serialize)(const ZavikDriver* driver, DriverHandle handle,
                      DriverHandle transport, uint32_t flags,
                      const void* options, void* data, size_t* num_bytes,
                      DriverHandle* handles, size_t* num_handles);
  Result (*Deserialize)(const ZavikDriver* driver, const void* data,
                        size_t num_bytes, const DriverHandle* handles,
                        size_t num_handles, DriverHandle transport,
                        uint32_t flags, const void* options,
                        DriverHandle* handle);
  // Produces new_first and new_second from first and second, as one call.
  Result (*CreateTransports)(const ZavikDriver* driver, DriverHandle first,
                             DriverHandle second, uint32_t flags,
                             const void* options, DriverHandle* new_first,
                             DriverHandle* new_second);
  // The context given here is passed back as the first argument of handler on each report from the
  // transport.
  Result (*ActivateTransport)(const ZavikDriver* driver, DriverHandle transport,
                              uint64_t context,
                              TransportActivityHandler handler, uint32_t flags,
                              const void* options);
  Result (*DeactivateTransport)(const ZavikDriver* driver,
                                DriverHandle transport, uint32_t flags,
                                const void* options);
  // Sends bytes and driver handles over one transport.
  Result (*Transmit)(const ZavikDriver* driver, DriverHandle transport,
                     const void* data, size_t num_bytes,
                     const DriverHandle* handles, size_t num_handles,
                     uint32_t flags, const void* options);
  Result (*ReportBadTransportActivity)(const ZavikDriver* driver,
                                       DriverHandle transport, uint64_t context,
                                       uint32_t flags, const void* options);
  Result (*AllocateSharedMemory)(const ZavikDriver* driver, uint64_t num_bytes,
                                 uint32_t flags, const void* options,
                                 DriverHandle* memory);
  Result (*GetSharedMemoryInfo)(const ZavikDriver* driver, DriverHandle memory,
                                uint32_t flags, const void* options,
                                SharedMemoryInfo* info);
  Result (*DuplicateSharedMemory)(const ZavikDriver* driver,
                                  DriverHandle memory, uint32_t flags,
                                  const void* options,
                                  DriverHandle* new_memory);
  Result (*MapSharedMemory)(const ZavikDriver* driver, DriverHandle memory,
                            uint32_t flags, const void* options, void** address,
                            DriverHandle* mapping);
  Result (*GenerateRandomBytes)(const ZavikDriver* driver, size_t num_bytes,
                                uint32_t flags, const void* options,
                                void* buffer);
};

// The core reaches every driver operation through this table pointer and passes the ZavikDriver
// itself first.
struct ZavikDriver {
  const ZavikDriverTable* table;
};

struct ZavikApi;

// The entry points. Each receives the ZavikApi object first.
struct ZavikApiTable {
  // The table returned by GetZavikApi aborts if this is called.
  void (*destroy)(const ZavikApi* api);
  // Consumes the reference the handle owns; the handle is invalid afterwards.
  Result (*Close)(const ZavikApi* api, Handle handle, uint32_t flags,
                  const void* options);
  Result (*CreateNode)(const ZavikApi* api, const ZavikDriver* driver,
                       uint32_t flags, const NodeOptions* options,
                       Handle* node);
  Result (*ConnectNode)(const ZavikApi* api, Handle node,
                        DriverHandle transport, size_t num_initial_portals,
                        uint32_t flags, const void* options,
                        Handle* initial_portals);
  // On success each output handle owns one reference and must be closed.
  Result (*OpenPortals)(const ZavikApi* api, Handle node, uint32_t flags,
                        const void* options, Handle* first, Handle* second);
  // On success both handles are consumed; on failure both stay with the caller.
  Result (*MergePortals)(const ZavikApi* api, Handle first, Handle second,
                         uint32_t flags, const void* options);
  Result (*QueryPortalStatus)(const ZavikApi* api, Handle portal,
                              uint32_t flags, const void* options,
                              PortalStatus* status);
  // Portal handles listed in handles are carried with the parcel and leave the caller on success;
  // the tests show they stay with the caller when Put fails.
  Result (*Put)(const ZavikApi* api, Handle portal, const void* data,
                size_t num_bytes, const Handle* handles, size_t num_handles,
                uint32_t flags, const void* options);
  // num_bytes is in and out: the size requested, then the size reserved. The transaction value
  // must be passed to EndPut.
  Result (*BeginPut)(const ZavikApi* api, Handle portal, uint32_t flags,
                     const void* options, size_t* num_bytes, void** data,
                     Transaction* transaction);
  Result (*EndPut)(const ZavikApi* api, Handle portal, Transaction transaction,
                   size_t num_bytes_produced, const Handle* handles,
                   size_t num_handles, uint32_t flags, const void* options);
  // Passing null buffers with zero sizes probes the next parcel: sizes come back with
  // ResourceExhausted, or an empty parcel is taken outright.
  Result (*Get)(const ZavikApi* api, Handle source, uint32_t flags,
                const void* options, void* data, size_t* num_bytes,
                Handle* handles, size_t* num_handles, Handle* parcel);
  Result (*BeginGet)(const ZavikApi* api, Handle source, uint32_t flags,
                     const void* options, const void** data, size_t* num_bytes,
                     Handle* handles, size_t* num_handles,
                     Transaction* transaction);
  // On commit, a non-null parcel receives a handle to the taken parcel, which Get can then read
  // from.
  Result (*EndGet)(const ZavikApi* api, Handle source, Transaction transaction,
                   uint32_t flags, const void* options, Handle* parcel);
  // satisfied_flags and status, when given, report the current state even when the trap is refused
  // because a condition already holds.
  Result (*Trap)(const ZavikApi* api, Handle portal,
                 const TrapConditions* conditions, TrapHandler handler,
                 uint64_t context, uint32_t flags, const void* options,
                 uint32_t* satisfied_flags, PortalStatus* status);
  Result (*Reject)(const ZavikApi* api, Handle parcel, uint64_t context,
                   uint32_t flags, const void* options);
  Result (*Box)(const ZavikApi* api, Handle node, const BoxContents* contents,
                uint32_t flags, const void* options, Handle* box);
  Result (*Unbox)(const ZavikApi* api, Handle box, uint32_t flags,
                  const void* options, BoxContents* contents);
};

// A single static instance is returned by GetZavikApi; every entry point receives it first.
struct ZavikApi {
  const ZavikApiTable* table;
};

// The process-wide entry table; never destroyed.
const ZavikApi* GetZavikApi();

// True while the calling thread is inside an entry point.
bool IsInsideApiCall();

}  // namespace zavik

#endif  // ZAVIK_API_H_
