#include "base/win/scoped_com_initializer.h"

#include <atomic>

#include "base/win/resource_exhaustion.h"
#include "win32/ole32/com.h"
#include "win32/errors.h"

namespace base::win {

namespace internal {

// Watches the apartment of the thread it is registered on and takes one
// more apartment reference when the last one is about to go, so that an
// unbalanced CoUninitialize elsewhere on the thread cannot tear the
// apartment down under its owner.
class ComInitializeSpy final : public win32::IInitializeSpy {
 public:
  explicit ComInitializeSpy(win32::DWORD apartment_flags)
      : apartment_flags_(apartment_flags) {
    registered_ =
        win32::SUCCEEDED(win32::CoRegisterInitializeSpy(this, &cookie_));
  }
  ComInitializeSpy(const ComInitializeSpy&) = delete;
  ComInitializeSpy& operator=(const ComInitializeSpy&) = delete;

  void Revoke() {
    if (!registered_) return;
    win32::CoRevokeInitializeSpy(cookie_);
    apartment_refs_ = 0;
    registered_ = false;
  }

  win32::HRESULT QueryInterface(win32::REFIID iid, void** object) override {
    if (win32::IsEqualGUID(iid, win32::IID_IUnknown) ||
        win32::IsEqualGUID(iid, win32::IID_IInitializeSpy)) {
      *object = static_cast<win32::IInitializeSpy*>(this);
      AddRef();
      return win32::S_OK;
    }
    *object = nullptr;
    return win32::E_NOINTERFACE;
  }
  win32::ULONG AddRef() override { return ++references_; }
  win32::ULONG Release() override {
    const win32::ULONG left = --references_;
    if (left == 0) delete this;
    return left;
  }

  win32::HRESULT PreInitialize(win32::DWORD, win32::DWORD) override {
    return win32::S_OK;
  }
  win32::HRESULT PostInitialize(win32::HRESULT result, win32::DWORD,
                                win32::DWORD new_apartment_refs) override {
    apartment_refs_ = new_apartment_refs;
    return result;
  }
  win32::HRESULT PreUninitialize(win32::DWORD current_apartment_refs) override {
    if (current_apartment_refs == 1 && registered_)
      win32::CoInitializeEx(nullptr, apartment_flags_);
    return win32::S_OK;
  }
  win32::HRESULT PostUninitialize(win32::DWORD new_apartment_refs) override {
    apartment_refs_ = new_apartment_refs;
    return win32::S_OK;
  }

 private:
  ~ComInitializeSpy() = default;

  std::atomic<win32::ULONG> references_{1};
  const win32::DWORD apartment_flags_;
  win32::DWORD apartment_refs_ = 0;
  win32::ULARGE_INTEGER cookie_ = {};
  bool registered_ = false;
};

}  // namespace internal

namespace {

// CoInitializeEx's result when memory ran out.
constexpr win32::HRESULT kOutOfMemory =
    win32::HRESULT_FROM_WIN32(win32::ERROR_NOT_ENOUGH_MEMORY);

constexpr win32::DWORD kStaFlags =
    win32::COINIT_APARTMENTTHREADED | win32::COINIT_DISABLE_OLE1DDE;
constexpr win32::DWORD kMtaFlags =
    win32::COINIT_MULTITHREADED | win32::COINIT_DISABLE_OLE1DDE;

}  // namespace

ScopedComInitializer::ScopedComInitializer(Uninitialization uninitialization) {
  Initialize(kStaFlags, uninitialization);
  if (hr_ == kOutOfMemory) OnResourceExhausted();
}

ScopedComInitializer::ScopedComInitializer(SelectMta,
                                           Uninitialization uninitialization) {
  Initialize(kMtaFlags, uninitialization);
}

void ScopedComInitializer::Initialize(win32::DWORD coinit,
                                      Uninitialization uninitialization) {
  if (uninitialization == Uninitialization::kBlockPremature) {
    if (spy_) spy_->Release();
    spy_ = new internal::ComInitializeSpy(coinit);
  }
  hr_ = win32::CoInitializeEx(nullptr, coinit);
}

ScopedComInitializer::~ScopedComInitializer() {
  // The spy goes first: it would otherwise keep the apartment alive against
  // this very uninitialisation. It is revoked also after a failed
  // initialisation, so that it cannot hold on to the apartment of whoever
  // initialises the thread later.
  if (spy_) {
    spy_->Revoke();
    spy_->Release();
    spy_ = nullptr;
  }
  if (Succeeded()) win32::CoUninitialize();
}

bool ScopedComInitializer::Succeeded() const { return win32::SUCCEEDED(hr_); }

}  // namespace base::win
