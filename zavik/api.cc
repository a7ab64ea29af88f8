/*
 * Implements the entry table that callers reach through GetZavikApi. Each entry point checks its
 * raw arguments and turns handles back into ApiObject pointers, checking the kind where it
 * matters. It then sets the thread-local in-call flag for the duration of the call and forwards to
 * Node, Router, ParcelObject or BoxObject. Handles are plain object addresses that each carry one
 * counted reference. Close adopts that reference, while a successful MergePortals and a
 * non-shallow Unbox release it, so after those calls the caller's handle is spent.
 */
#include "zavik/api.h"

#include <span>

#include "zavik/box.h"
#include "zavik/driver_transport.h"
#include "zavik/node.h"
#include "zavik/parcel_object.h"
#include "zavik/router.h"

namespace zavik {

namespace {

// Per-thread so that one thread's entry point never makes IsInsideApiCall report true on another
// thread.
thread_local bool g_inside_api_call = false;

// Marks the thread as inside an entry point for the scope, restoring what
// was there before (entry points may be reached from trap handlers).
class ScopedApiCall {
 public:
  ScopedApiCall() : saved_(g_inside_api_call) { g_inside_api_call = true; }
  ~ScopedApiCall() { g_inside_api_call = saved_; }

 private:
  // Saving the prior value matters for nesting: an inner scope ending inside an outer call
  // restores true, not false, so the outer call still counts as inside.
  const bool saved_;
};

// FromHandle(0) is null, so a zero handle and a handle of the wrong kind both come back as nullptr
// and callers need one test.
ApiObject* ObjectOfKind(Handle handle, ApiObject::Kind kind) {
  ApiObject* object = ApiObject::FromHandle(handle);
  return object && object->kind() == kind ? object : nullptr;
}

// The cast is only reached when the kind is kPortal, which is how Router objects are tagged.
Router* PortalFrom(Handle handle) {
  return static_cast<Router*>(ObjectOfKind(handle, ApiObject::kPortal));
}

// The ZavikApi object is a function-local static that lives for the whole process, so reaching its
// destroy slot is treated as a fatal error.
void DestroyApi(const ZavikApi*) { CHECK(false); }

// Any kind of object may be closed. The adopted Ref is dropped when this function returns, after
// Close() has run, which may free the object; the handle must not be used afterwards.
Result Close(const ZavikApi*, Handle handle, uint32_t, const void*) {
  if (!handle) return kResultInvalidArgument;
  ScopedApiCall scope;
  Ref<ApiObject> object = ApiObject::TakeFromHandle(handle);
  return object->Close();
}

// A null options pointer is allowed, and a record larger than NodeOptions passes the size check;
// only a shorter one is refused. For example, size 47 fails and size 64 succeeds.
Result CreateNode(const ZavikApi*, const ZavikDriver* driver, uint32_t flags,
                  const NodeOptions* options, Handle* node) {
  if (!node || !driver) return kResultInvalidArgument;
  if (options && options->size < sizeof(NodeOptions)) {
    return kResultInvalidArgument;
  }
  ScopedApiCall scope;
  // Only the kCreateNodeAsBroker bit of flags is read here, and it picks the node type.
  auto* object = new Node(flags & kCreateNodeAsBroker ? Node::Type::kBroker
                                                      : Node::Type::kNonBroker,
                          driver, options);
  *node = object->handle();
  return kResultOk;
}

// The checks run in a fixed order. A null node, a zero transport, zero portals or a null array
// give InvalidArgument first; only then is the count tested against 12.
Result ConnectNode(const ZavikApi*, Handle node, DriverHandle transport,
                   size_t num_initial_portals, uint32_t flags, const void*,
                   Handle* initial_portals) {
  auto* object = static_cast<Node*>(ObjectOfKind(node, ApiObject::kNode));
  if (!object || !transport || !num_initial_portals || !initial_portals) {
    return kResultInvalidArgument;
  }
  // Allowed counts are 1 to 12, so for example 13 gives OutOfRange.
  if (num_initial_portals > 12) return kResultOutOfRange;
  ScopedApiCall scope;
  // The transport is paired with this node's driver so later driver calls on it go through the
  // same table.
  return object->ConnectNode(
      DriverTransport::Create(DriverObjectHolder(object->driver(), transport)),
      flags, {initial_portals, num_initial_portals});
}

// The node handle is only checked for kind; the new pair is created without reference to it.
Result OpenPortals(const ZavikApi*, Handle node, uint32_t, const void*,
                   Handle* first, Handle* second) {
  if (!ObjectOfKind(node, ApiObject::kNode) || !first || !second) {
    return kResultInvalidArgument;
  }
  ScopedApiCall scope;
  // Each new Router's reference is released into its own handle, so the caller must close both.
  auto [a, b] = Router::CreatePair();
  *first = ApiObject::ReleaseAsHandle(std::move(a));
  *second = ApiObject::ReleaseAsHandle(std::move(b));
  return kResultOk;
}

// The two handles are only checked for being portals here; which pairs MergeRoute accepts is
// decided by the Router.
Result MergePortals(const ZavikApi*, Handle first, Handle second, uint32_t,
                    const void*) {
  Router* a = PortalFrom(first);
  Router* b = PortalFrom(second);
  if (!a || !b) return kResultInvalidArgument;
  ScopedApiCall scope;
  const Result result = a->MergeRoute(*b);
  // Only on success are both handles' references dropped. On failure both portals stay the
  // caller's and remain usable.
  if (result == kResultOk) {
    a->Release();
    b->Release();
  }
  return result;
}

Result QueryPortalStatus(const ZavikApi*, Handle portal, uint32_t, const void*,
                         PortalStatus* status) {
  Router* router = PortalFrom(portal);
  // The size check requires at least 32 bytes, the size of PortalStatus.
  if (!router || !status || status->size < sizeof(PortalStatus)) {
    return kResultInvalidArgument;
  }
  ScopedApiCall scope;
  router->QueryStatus(status);
  return kResultOk;
}

Result Put(const ZavikApi*, Handle portal, const void* data, size_t num_bytes,
           const Handle* handles, size_t num_handles, uint32_t, const void*) {
  Router* router = PortalFrom(portal);
  if (!router) return kResultInvalidArgument;
  // Null data or handles with a non-zero count would be read.
  if ((num_bytes && !data) || (num_handles && !handles)) {
    return kResultInvalidArgument;
  }
  ScopedApiCall scope;
  return router->Put({static_cast<const uint8_t*>(data), num_bytes},
                     {handles, num_handles});
}

Result BeginPut(const ZavikApi*, Handle portal, uint32_t flags, const void*,
                size_t* num_bytes, void** data, Transaction* transaction) {
  Router* router = PortalFrom(portal);
  if (!router || !transaction) return kResultInvalidArgument;
  ScopedApiCall scope;
  // The router receives data before num_bytes, the reverse of this function's parameter order;
  // neither is checked here.
  return router->BeginPut(flags, data, num_bytes, transaction);
}

Result EndPut(const ZavikApi*, Handle portal, Transaction transaction,
              size_t num_bytes_produced, const Handle* handles,
              size_t num_handles, uint32_t flags, const void*) {
  Router* router = PortalFrom(portal);
  // A zero transaction is refused before the router sees it; whether a nonzero one is still open
  // is the router's check.
  if (!router || !transaction || (num_handles && !handles)) {
    return kResultInvalidArgument;
  }
  ScopedApiCall scope;
  return router->EndPut(transaction, num_bytes_produced, {handles, num_handles},
                        flags);
}

// A parcel handle (from EndGet) and a portal handle are both valid sources; any other kind, such
// as a node, gives InvalidArgument.
Result Get(const ZavikApi*, Handle source, uint32_t flags, const void*,
           void* data, size_t* num_bytes, Handle* handles, size_t* num_handles,
           Handle* parcel) {
  ApiObject* object = ApiObject::FromHandle(source);
  if (!object) return kResultInvalidArgument;
  ScopedApiCall scope;
  switch (object->kind()) {
  case ApiObject::kParcel:
    return static_cast<ParcelObject*>(object)->Get(
        flags, data, num_bytes, handles, num_handles, parcel);
  case ApiObject::kPortal:
    return static_cast<Router*>(object)->Get(flags, data, num_bytes, handles,
                                             num_handles, parcel);
  default:
    return kResultInvalidArgument;
  }
}

Result BeginGet(const ZavikApi*, Handle source, uint32_t flags, const void*,
                const void** data, size_t* num_bytes, Handle* handles,
                size_t* num_handles, Transaction* transaction) {
  ApiObject* object = ApiObject::FromHandle(source);
  if (!object || !transaction) return kResultInvalidArgument;
  ScopedApiCall scope;
  switch (object->kind()) {
  case ApiObject::kParcel:
    return static_cast<ParcelObject*>(object)->BeginGet(
        flags, data, num_bytes, handles, num_handles, transaction);
  case ApiObject::kPortal:
    return static_cast<Router*>(object)->BeginGet(
        flags, data, num_bytes, handles, num_handles, transaction);
  default:
    return kResultInvalidArgument;
  }
}

Result EndGet(const ZavikApi*, Handle source, Transaction transaction,
              uint32_t flags, const void*, Handle* parcel) {
  ApiObject* object = ApiObject::FromHandle(source);
  if (!object) return kResultInvalidArgument;
  ScopedApiCall scope;
  switch (object->kind()) {
  case ApiObject::kParcel:
    return static_cast<ParcelObject*>(object)->EndGet(transaction, flags,
                                                      parcel);
  case ApiObject::kPortal:
    return static_cast<Router*>(object)->EndGet(transaction, flags, parcel);
  default:
    return kResultInvalidArgument;
  }
}

// status is optional, but when given it must be at least 32 bytes; conditions must be at least 32
// bytes too.
Result Trap(const ZavikApi*, Handle portal, const TrapConditions* conditions,
            TrapHandler handler, uint64_t context, uint32_t, const void*,
            uint32_t* satisfied_flags, PortalStatus* status) {
  Router* router = PortalFrom(portal);
  if (!router || !handler || !conditions ||
      conditions->size < sizeof(TrapConditions) ||
      (status && status->size < sizeof(PortalStatus))) {
    return kResultInvalidArgument;
  }
  ScopedApiCall scope;
  return router->Trap(*conditions, handler, context, satisfied_flags, status);
}

// Only parcel objects can be rejected; context is passed through unchanged.
Result Reject(const ZavikApi*, Handle parcel, uint64_t context, uint32_t,
              const void*) {
  auto* object =
      static_cast<ParcelObject*>(ObjectOfKind(parcel, ApiObject::kParcel));
  if (!object) return kResultInvalidArgument;
  ScopedApiCall scope;
  return object->Reject(context);
}

Result Box(const ZavikApi*, Handle node, const BoxContents* contents, uint32_t,
           const void*, Handle* box) {
  auto* object = static_cast<Node*>(ObjectOfKind(node, ApiObject::kNode));
  // The record size is checked before the type, so a short record is refused even for an
  // unsupported type.
  if (!object || !box || !contents || contents->size < sizeof(BoxContents)) {
    return kResultInvalidArgument;
  }
  ScopedApiCall scope;
  switch (contents->type) {
  case kBoxDriverObject:
    // A driver object must be nonzero. An application object is accepted with any value, including
    // 0.
    if (!contents->object) return kResultInvalidArgument;
    *box = ApiObject::ReleaseAsHandle(MakeRefCounted<BoxObject>(
        DriverObjectHolder(object->driver(), contents->object)));
    return kResultOk;
  case kBoxApplicationObject:
    *box =
        ApiObject::ReleaseAsHandle(MakeRefCounted<BoxObject>(ApplicationObject(
            contents->object, contents->serializer, contents->destructor)));
    return kResultOk;
  // kBoxSubparcel and unknown types fall here.
  default:
    return kResultUnimplemented;
  }
}

Result Unbox(const ZavikApi*, Handle box, uint32_t flags, const void*,
             BoxContents* contents) {
  // The contents record is validated before the box handle, so a short record fails even with a
  // bad handle.
  if (!contents || contents->size < sizeof(BoxContents)) {
    return kResultInvalidArgument;
  }
  auto* object = static_cast<BoxObject*>(ObjectOfKind(box, ApiObject::kBox));
  if (!object) return kResultInvalidArgument;
  ScopedApiCall scope;
  // A shallow unbox copies out the contents and keeps the handle's reference; whether an empty box
  // peeks successfully is up to Peek.
  if (flags & kUnboxShallow) return object->Peek(contents);
  // An empty box keeps its reference: the caller still holds the handle
  // and will close it.
  if (object->is_empty()) return kResultInvalidArgument;
  const Result result = object->Unbox(contents);
  // The handle's reference is dropped whatever Unbox returned, so a non-shallow unbox of a full
  // box always spends the handle.
  object->Release();
  return result;
}

// Aggregate initialization is positional, so this list must follow the field order of
// ZavikApiTable exactly.
constexpr ZavikApiTable kApiTable = {
    DestroyApi,
    Close,
    CreateNode,
    ConnectNode,
    OpenPortals,
    MergePortals,
    QueryPortalStatus,
    Put,
    BeginPut,
    EndPut,
    Get,
    BeginGet,
    EndGet,
    Trap,
    Reject,
    Box,
    Unbox,
};

}  // namespace

// By default an object may not travel in a parcel; kinds that can be sent override this.
bool ApiObject::CanSendFrom(Router&) { return false; }

const ZavikApi* GetZavikApi() {
  // The static is initialized once, even with concurrent first calls, and is never destroyed, so
  // the returned pointer stays valid for the process.
  static const ZavikApi api{&kApiTable};
  return &api;
}

bool IsInsideApiCall() { return g_inside_api_call; }

}  // namespace zavik
