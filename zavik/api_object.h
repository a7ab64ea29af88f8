// The header of every object behind a routing-core handle.
#ifndef ZAVIK_API_OBJECT_H_
#define ZAVIK_API_OBJECT_H_

#include <cstdint>

#include "zavik/api.h"
#include "zavik/ref_counted.h"

namespace zavik {

class Router;

class ApiObject : public RefCounted {
 public:
  enum Kind : uint32_t {
    kNode = 0,
    kPortal = 1,
    kBox = 2,
    kTransport = 3,
    kParcel = 4,
  };

  virtual Result Close() = 0;
  // Whether this object may ride in a parcel sent from |sender|.
  virtual bool CanSendFrom(Router& sender);

  Kind kind() const { return kind_; }

  // The handle of this object; the caller decides whose reference it is.
  Handle handle() const { return reinterpret_cast<uintptr_t>(this); }
  static ApiObject* FromHandle(Handle handle) {
    return reinterpret_cast<ApiObject*>(static_cast<uintptr_t>(handle));
  }
  // Gives a counted reference away as a handle.
  static Handle ReleaseAsHandle(Ref<ApiObject> object) {
    return reinterpret_cast<uintptr_t>(object.release());
  }
  // Takes over the reference that |handle| owns.
  static Ref<ApiObject> TakeFromHandle(Handle handle) {
    return Ref<ApiObject>::Adopt(FromHandle(handle));
  }

 protected:
  explicit ApiObject(Kind kind) : kind_(kind) {}
  ~ApiObject() override = default;

 private:
  const Kind kind_;
};

}  // namespace zavik

#endif  // ZAVIK_API_OBJECT_H_
