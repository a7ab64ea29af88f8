// A Windows Runtime string that refers to the caller's NUL-terminated text
// without copying it. The text must outlive the reference, and the
// reference must stay where it was made (the string lives inside it).
#ifndef BASE_WIN_HSTRING_REFERENCE_H_
#define BASE_WIN_HSTRING_REFERENCE_H_

#include "win32/combase/winrt.h"

namespace base::win {

class HStringReference {
 public:
  // Null, like an empty text, gives the empty (null) HSTRING.
  explicit HStringReference(const char16_t* text);
  HStringReference(const HStringReference&) = delete;
  HStringReference& operator=(const HStringReference&) = delete;
  ~HStringReference() = default;

  win32::HSTRING Get() const { return hstring_; }

 private:
  win32::HSTRING_HEADER header_;
  win32::HSTRING hstring_ = nullptr;
};

}  // namespace base::win

#endif  // BASE_WIN_HSTRING_REFERENCE_H_
