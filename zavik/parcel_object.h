// The handle through which an application holds a parcel it took out of a
// portal.
#ifndef ZAVIK_PARCEL_OBJECT_H_
#define ZAVIK_PARCEL_OBJECT_H_

#include <memory>

#include "zavik/api_object.h"
#include "zavik/parcel.h"

namespace zavik {

class ParcelObject : public ApiObject {
 public:
  explicit ParcelObject(std::unique_ptr<Parcel> parcel);

  Parcel& parcel() { return *parcel_; }
  // The parcel itself, leaving this object empty.
  std::unique_ptr<Parcel> TakeParcel() { return std::move(parcel_); }
  bool has_parcel() const { return parcel_ != nullptr; }

  Result Get(uint32_t flags, void* data, size_t* num_bytes, Handle* handles,
             size_t* num_handles, Handle* parcel);
  Result BeginGet(uint32_t flags, const void** data, size_t* num_bytes,
                  Handle* handles, size_t* num_handles,
                  Transaction* transaction);
  Result EndGet(Transaction transaction, uint32_t flags, Handle* parcel);
  Result Reject(uint64_t context);

  // ApiObject:
  Result Close() override;

 private:
  ~ParcelObject() override;

  std::unique_ptr<Parcel> parcel_;
  bool in_two_phase_get_ = false;
};

}  // namespace zavik

#endif  // ZAVIK_PARCEL_OBJECT_H_
