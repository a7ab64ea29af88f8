// The reference count and interface query that the stand-in's COM objects
// share: an object of one interface of its own, which also answers for
// IUnknown and for the base interfaces it names.
#ifndef WIN32_COMBASE_COM_OBJECT_H_
#define WIN32_COMBASE_COM_OBJECT_H_

#include <atomic>

#include "win32/errors.h"
#include "win32/ole32/com.h"
#include "win32/types.h"

namespace win32 {

// |Derived| derives from this with its interface |Interface|, whose id is
// |kInterfaceId|; |kAlsoAnswers| are the ids of the interfaces between
// IUnknown and |Interface| (IDispatch for an automation object). An object
// starts with one reference, its creator's, and deletes itself when the
// last one goes.
template <typename Derived, typename Interface, const IID& kInterfaceId,
          const IID&... kAlsoAnswers>
class ComObject : public Interface {
 public:
  HRESULT QueryInterface(REFIID iid, void** object) override {
    if (!object) return E_POINTER;
    if (!IsEqualGUID(iid, IID_IUnknown) && !IsEqualGUID(iid, kInterfaceId) &&
        !(IsEqualGUID(iid, kAlsoAnswers) || ...)) {
      *object = nullptr;
      return E_NOINTERFACE;
    }
    *object = static_cast<Interface*>(this);
    this->AddRef();
    return S_OK;
  }
  ULONG AddRef() override { return ++refs_; }
  ULONG Release() override {
    const ULONG left = --refs_;
    if (left == 0) delete static_cast<Derived*>(this);
    return left;
  }

 protected:
  ComObject() = default;
  ~ComObject() = default;

 private:
  std::atomic<ULONG> refs_{1};
};

// Hands a new object out as the interface |iid| asks for: the caller gets
// its own reference (or E_NOINTERFACE and null), and the creator's goes.
template <typename T>
HRESULT HandOutNewObject(T* object, REFIID iid, void** out) {
  const HRESULT hr = object->QueryInterface(iid, out);
  object->Release();
  return hr;
}

}  // namespace win32

#endif  // WIN32_COMBASE_COM_OBJECT_H_
