// Owner of one Windows Runtime string, and the Windows Runtime calls that
// go with such strings.
#ifndef BASE_WIN_SCOPED_HSTRING_H_
#define BASE_WIN_SCOPED_HSTRING_H_

#include <string_view>

#include "win32/combase/winrt.h"

namespace base::win {

class ScopedHString {
 public:
  // Takes ownership of |hstring| (null: the empty string).
  explicit ScopedHString(win32::HSTRING hstring = nullptr);
  ScopedHString(const ScopedHString&) = delete;
  ScopedHString& operator=(const ScopedHString&) = delete;
  virtual ~ScopedHString();

  // The characters, without the terminating NUL.
  std::u16string_view Get() const;
  win32::HSTRING hstring() const { return hstring_; }

  // Deletes the held string and takes |hstring|.
  void Reset(win32::HSTRING hstring = nullptr);
  [[nodiscard]] win32::HSTRING Release();

 private:
  win32::HSTRING hstring_;
};

void DeleteHString(win32::HSTRING hstring);

// Creates an instance of the runtime class |class_id|; the HRESULT of the
// activation.
win32::HRESULT ActivateRuntimeInstance(win32::HSTRING class_id,
                                       win32::IInspectable** instance);

}  // namespace base::win

#endif  // BASE_WIN_SCOPED_HSTRING_H_
