// Boxes: the routing core's container for one thing that is not a portal
// (a driver object, an application object or a subparcel), so it can ride
// in a parcel.
#ifndef ZAVIK_BOX_H_
#define ZAVIK_BOX_H_

#include <variant>

#include "zavik/api_object.h"
#include "zavik/driver_object_holder.h"

namespace zavik {

class FragmentMemory;
class ParcelObject;

// An object the embedder knows how to serialize and destroy.
class ApplicationObject {
 public:
  ApplicationObject() = default;
  ApplicationObject(uint64_t object, ApplicationObjectSerializer serializer,
                    ApplicationObjectDestructor destructor);
  ApplicationObject(ApplicationObject&& other) noexcept;
  ApplicationObject& operator=(ApplicationObject&& other) noexcept;
  ~ApplicationObject();

  uint64_t object() const { return object_; }
  ApplicationObjectSerializer serializer() const { return serializer_; }
  ApplicationObjectDestructor destructor() const { return destructor_; }

  bool IsSerializable() const;
  // The object's bytes and handles as a parcel, ready to travel as a
  // subparcel; null when the serializer fails.
  Ref<ParcelObject> SerializeToParcel(FragmentMemory* memory);
  // The caller takes the object over: the destructor is no longer called.
  void Release() { engaged_ = false; }
  void Reset();

 private:
  uint64_t object_ = 0;
  bool engaged_ = false;
  ApplicationObjectSerializer serializer_ = nullptr;
  ApplicationObjectDestructor destructor_ = nullptr;
};

class BoxObject : public ApiObject {
 public:
  explicit BoxObject(DriverObjectHolder object);
  explicit BoxObject(ApplicationObject object);
  explicit BoxObject(Ref<ParcelObject> subparcel);

  bool is_empty() const { return contents_.index() == 0; }
  // Describes the contents without taking them; 3 for an empty box.
  Result Peek(BoxContents* contents);
  // Moves the contents out, leaving the box empty; 3 for an empty box.
  Result Unbox(BoxContents* contents);

  DriverObjectHolder* driver_object() {
    return std::get_if<DriverObjectHolder>(&contents_);
  }
  ApplicationObject* application_object() {
    return std::get_if<ApplicationObject>(&contents_);
  }
  Ref<ParcelObject>* subparcel() {
    return std::get_if<Ref<ParcelObject>>(&contents_);
  }

  // ApiObject:
  Result Close() override;
  bool CanSendFrom(Router& sender) override;

 private:
  ~BoxObject() override;

  std::variant<std::monostate, DriverObjectHolder, ApplicationObject,
               Ref<ParcelObject>>
      contents_;
};

}  // namespace zavik

#endif  // ZAVIK_BOX_H_
