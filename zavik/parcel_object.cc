/*
 * Holds a parcel an application has taken out of a portal and lets it be read in one step (Get) or
 * in two phases. In the two-phase path, BeginGet exposes the data in place and EndGet finishes the
 * read. While a two-phase get is open, in_two_phase_get_ makes every other Get and BeginGet fail
 * until EndGet presents the matching token, which is the parcel's address. Get and EndGet can also
 * hand back a handle to this object, taking a reference for it. Reject reports the parcel's remote
 * source transport to that transport's driver.
 */
#include "zavik/parcel_object.h"

#include <algorithm>
#include <cstring>

#include "zavik/driver_transport.h"

namespace zavik {

ParcelObject::ParcelObject(std::unique_ptr<Parcel> parcel)
    : ApiObject(kParcel), parcel_(std::move(parcel)) {}

ParcelObject::~ParcelObject() = default;

Result ParcelObject::Close() { return kResultOk; }

Result ParcelObject::Get(uint32_t flags, void* data, size_t* num_bytes,
                         Handle* handles, size_t* num_handles, Handle* parcel) {
  // An open two-phase get blocks a one-step Get as well.
  if (in_two_phase_get_) return kResultAlreadyExists;
  // A null count pointer means zero capacity for that kind of output.
  size_t requested_bytes = num_bytes ? *num_bytes : 0;
  size_t requested_handles = num_handles ? *num_handles : 0;
  // A nonzero capacity with a null buffer is refused.
  if ((requested_bytes && !data) || (requested_handles && !handles)) {
    return kResultInvalidArgument;
  }
  size_t handles_to_take = 0;
  const Result result =
      parcel_->CopyOutForGet(flags, data, requested_bytes, requested_handles,
                             num_bytes, num_handles, &handles_to_take);
  if (result != kResultOk) return result;
  // Consumes exactly the number of handles CopyOutForGet reported, writing them into the caller's
  // array.
  parcel_->ConsumeHandles({handles, handles_to_take});
  if (parcel) {
    // The handle written out carries its own reference, taken here.
    AddRef();
    *parcel = handle();
  }
  return kResultOk;
}

Result ParcelObject::BeginGet(uint32_t flags, const void** data,
                              size_t* num_bytes, Handle* handles,
                              size_t* num_handles, Transaction* transaction) {
  if (flags & kGetOverlapped) return kResultInvalidArgument;
  if (num_handles && *num_handles && !handles) return kResultInvalidArgument;
  if (in_two_phase_get_) return kResultAlreadyExists;
  const bool allow_partial = flags & kGetAllowPartial;
  if (data) *data = parcel_->data_view().data();
  if (num_bytes) *num_bytes = parcel_->data_size();
  const size_t objects = parcel_->num_objects();
  if (num_handles) {
    // Without kGetAllowPartial, too little handle room fails and reports the count needed. For
    // example, room for 1 with 3 objects writes 3 back. With the flag, min(room, objects) handles
    // are taken.
    if (*num_handles < objects && !allow_partial) {
      *num_handles = objects;
      return kResultResourceExhausted;
    }
    const size_t n = std::min(*num_handles, objects);
    parcel_->ConsumeHandles({handles, n});
    *num_handles = n;
  } else if (objects && !allow_partial) {
    return kResultResourceExhausted;
  }
  *transaction = reinterpret_cast<Transaction>(parcel_.get());
  // The token handed out is the parcel's address, which EndGet compares against.
  in_two_phase_get_ = true;
  return kResultOk;
}

Result ParcelObject::EndGet(Transaction transaction, uint32_t, Handle* parcel) {
  // EndGet fails when no two-phase get is open or the token does not match.
  if (!in_two_phase_get_ ||
      transaction != reinterpret_cast<Transaction>(parcel_.get())) {
    return kResultInvalidArgument;
  }
  in_two_phase_get_ = false;
  if (parcel) {
    AddRef();
    *parcel = handle();
  }
  return kResultOk;
}

Result ParcelObject::Reject(uint64_t context) {
  // Only a parcel that came from a remote transport can be rejected. The report names that
  // transport's driver object and passes the caller's context.
  const Ref<DriverTransport>& source = parcel_->remote_source();
  if (!source) return kResultFailedPrecondition;
  const ZavikDriver* driver = source->driver_object().driver();
  driver->table->ReportBadTransportActivity(
      driver, source->driver_object().handle(), context, 0, nullptr);
  return kResultOk;
}

}  // namespace zavik
