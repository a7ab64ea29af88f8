// Owner of one VARIANT, the tagged value of COM interfaces; it frees what
// the value owns (a BSTR, an interface reference).
#ifndef BASE_WIN_SCOPED_VARIANT_H_
#define BASE_WIN_SCOPED_VARIANT_H_

#include "win32/oleaut32/bstr.h"

namespace base::win {

class ScopedVariant {
 public:
  // VT_EMPTY.
  ScopedVariant();
  // VT_BSTR holding a copy of the NUL-terminated |text|.
  explicit ScopedVariant(const char16_t* text);
  ScopedVariant(const ScopedVariant&) = delete;
  ScopedVariant& operator=(const ScopedVariant&) = delete;
  ~ScopedVariant();

  win32::VARTYPE type() const { return variant_.vt; }
  const win32::VARIANT& Get() const { return variant_; }

  // Frees the held value; the variant becomes VT_EMPTY.
  void Reset();
  // Frees the held value and takes ownership of |variant|.
  void Reset(const win32::VARIANT& variant);
  // Gives up ownership; the owner becomes VT_EMPTY.
  [[nodiscard]] win32::VARIANT Release();
  // For a call that fills a VARIANT out parameter; the owner must be
  // VT_EMPTY.
  win32::VARIANT* Receive();

 private:
  win32::VARIANT variant_;
};

}  // namespace base::win

#endif  // BASE_WIN_SCOPED_VARIANT_H_
