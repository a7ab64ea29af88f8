/*
 * Holds objects that ride in parcels. ApplicationObject owns an embedder value together with its
 * serializer and destructor. BoxObject keeps a driver object, an application object or a subparcel
 * in a variant whose empty state is std::monostate. Ownership moves by clearing
 * ApplicationObject's engaged_ flag, so a moved-from or released object never calls the
 * destructor. Unbox hands the contents out and releases them before clearing the variant, while
 * Close and the destructor clear it and destroy whatever it holds.
 */
#include "zavik/box.h"

#include <memory>
#include <utility>
#include <vector>

#include "base/check.h"
#include "zavik/parcel_object.h"

namespace zavik {

ApplicationObject::ApplicationObject(uint64_t object,
                                     ApplicationObjectSerializer serializer,
                                     ApplicationObjectDestructor destructor)
    : object_(object), engaged_(true), serializer_(serializer),
      destructor_(destructor) {}

ApplicationObject::ApplicationObject(ApplicationObject&& other) noexcept
    : object_(other.object_), engaged_(std::exchange(other.engaged_, false)),
      serializer_(other.serializer_), destructor_(other.destructor_) {}

ApplicationObject&
ApplicationObject::operator=(ApplicationObject&& other) noexcept {
  if (this != &other) {
    // Destroys the object held now before taking over the other one's.
    Reset();
    object_ = other.object_;
    engaged_ = std::exchange(other.engaged_, false);
    serializer_ = other.serializer_;
    destructor_ = other.destructor_;
  }
  return *this;
}

ApplicationObject::~ApplicationObject() { Reset(); }

void ApplicationObject::Reset() {
  // Clearing engaged_ first makes a second Reset, or one after Release, do nothing.
  if (std::exchange(engaged_, false) && destructor_) {
    destructor_(object_, 0, nullptr);
  }
}

bool ApplicationObject::IsSerializable() const {
  if (!serializer_) return false;
  CHECK(engaged_);
  // Asks the serializer with no output buffers; every answer but kResultFailedPrecondition counts
  // as serializable.
  return serializer_(object_, 0, nullptr, nullptr, nullptr, nullptr, nullptr) !=
         kResultFailedPrecondition;
}

Ref<ParcelObject> ApplicationObject::SerializeToParcel(FragmentMemory* memory) {
  auto parcel = std::make_unique<Parcel>();
  size_t num_bytes = 0;
  size_t num_handles = 0;
  // Sizing call: kResultOk means there is nothing to write, and kResultResourceExhausted reports
  // the bytes and handles needed; any other answer gives null.
  Result result = serializer_(object_, 0, nullptr, nullptr, &num_bytes, nullptr,
                              &num_handles);
  if (result == kResultOk) {
    return MakeRefCounted<ParcelObject>(std::move(parcel));
  }
  if (result != kResultResourceExhausted) return nullptr;
  parcel->AllocateData(num_bytes, /*allow_partial=*/false, memory);
  std::vector<Handle> handles(num_handles, 0);
  // In-out counts: capacity going in, amount written coming out. The results are clamped to the
  // capacity, so a serializer that reports more cannot make the parcel claim bytes or handles
  // beyond what was allocated.
  size_t bytes_written = num_bytes;
  size_t handles_written = num_handles;
  result = serializer_(object_, 0, nullptr,
                       num_bytes ? parcel->data_view().data() : nullptr,
                       &bytes_written, handles.data(), &handles_written);
  if (result != kResultOk) return nullptr;
  parcel->SetDataSize(std::min(bytes_written, num_bytes));
  std::vector<Ref<ApiObject>> objects;
  handles_written = std::min(handles_written, num_handles);
  for (size_t i = 0; i < handles_written; ++i) {
    // Zero handles are skipped; each other one is turned back into an object the parcel owns.
    if (handles[i]) objects.push_back(ApiObject::TakeFromHandle(handles[i]));
  }
  parcel->SetObjects(std::move(objects));
  return MakeRefCounted<ParcelObject>(std::move(parcel));
}

BoxObject::BoxObject(DriverObjectHolder object)
    : ApiObject(kBox), contents_(std::move(object)) {}
BoxObject::BoxObject(ApplicationObject object)
    : ApiObject(kBox), contents_(std::move(object)) {}
BoxObject::BoxObject(Ref<ParcelObject> subparcel)
    : ApiObject(kBox), contents_(std::move(subparcel)) {}

BoxObject::~BoxObject() { Close(); }

Result BoxObject::Peek(BoxContents* contents) {
  if (auto* object = driver_object()) {
    contents->type = kBoxDriverObject;
    contents->object = object->handle();
  } else if (auto* object = application_object()) {
    contents->type = kBoxApplicationObject;
    contents->object = object->object();
    contents->serializer = object->serializer();
    contents->destructor = object->destructor();
  } else if (auto* parcel = subparcel()) {
    contents->type = kBoxSubparcel;
    contents->object = (*parcel)->handle();
  } else {
    return kResultInvalidArgument;
  }
  return kResultOk;
}

Result BoxObject::Unbox(BoxContents* contents) {
  const Result result = Peek(contents);
  if (result != kResultOk) return result;
  // Ownership passes to the caller through |contents|, so each holder lets go before the variant
  // is cleared; otherwise clearing it would destroy what was just handed out.
  if (auto* object = driver_object()) {
    object->release();
  } else if (auto* object = application_object()) {
    object->Release();
  } else if (auto* parcel = subparcel()) {
    parcel->release();  // The handle in |contents| owns it now.
  }
  contents_ = std::monostate();
  return kResultOk;
}

Result BoxObject::Close() {
  // Assigning monostate destroys the held object; an application object's destructor runs unless
  // it was released.
  contents_ = std::monostate();
  return kResultOk;
}

bool BoxObject::CanSendFrom(Router& sender) {
  if (auto* object = driver_object()) return object->IsSerializable();
  // Returns true without asking the serializer.
  if (application_object()) return true;
  if (auto* parcel = subparcel()) {
    // A subparcel is sendable only if every object in it is non-null and sendable itself, checked
    // recursively; one with no objects passes.
    for (Ref<ApiObject>& object : (*parcel)->parcel().objects_view()) {
      if (!object || !object->CanSendFrom(sender)) return false;
    }
    return true;
  }
  // An empty box cannot be sent.
  return false;
}

}  // namespace zavik
