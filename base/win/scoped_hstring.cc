/*
 * Wraps one HSTRING: destruction and Reset delete it, Release hands it back undeleted, and Get
 * views its characters in place.
 */
#include "base/win/scoped_hstring.h"

#include "base/check.h"

namespace base::win {

ScopedHString::ScopedHString(win32::HSTRING hstring) : hstring_(hstring) {}

ScopedHString::~ScopedHString() { DeleteHString(hstring_); }

std::u16string_view ScopedHString::Get() const {
  win32::UINT32 length = 0;
  const char16_t* buffer = win32::WindowsGetStringRawBuffer(hstring_, &length);
  // A null buffer is allowed only with a zero length, and then gives an empty view.
  CHECK(buffer || length == 0);
  return buffer ? std::u16string_view(buffer, length) : std::u16string_view();
}

void ScopedHString::Reset(win32::HSTRING hstring) {
  // Resetting to the held string returns early, since deleting it first would leave the owner
  // holding a deleted string.
  if (hstring == hstring_) return;
  DeleteHString(hstring_);
  hstring_ = hstring;
}

win32::HSTRING ScopedHString::Release() {
  win32::HSTRING hstring = hstring_;
  hstring_ = nullptr;
  return hstring;
}

void DeleteHString(win32::HSTRING hstring) {
  win32::WindowsDeleteString(hstring);
}

win32::HRESULT ActivateRuntimeInstance(win32::HSTRING class_id,
                                       win32::IInspectable** instance) {
  return win32::RoActivateInstance(class_id, instance);
}

}  // namespace base::win
