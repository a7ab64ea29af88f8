/*
 * Owns one VARIANT: VariantClear frees its value on destruction and Reset, while Release and
 * Receive pass the raw storage out and in.
 */
#include "base/win/scoped_variant.h"

#include "base/check.h"

namespace base::win {

ScopedVariant::ScopedVariant() { win32::VariantInit(&variant_); }

ScopedVariant::ScopedVariant(const char16_t* text) {
  win32::VariantInit(&variant_);
  variant_.vt = win32::VT_BSTR;
  variant_.bstrVal = win32::SysAllocString(text);
}

ScopedVariant::~ScopedVariant() { win32::VariantClear(&variant_); }

void ScopedVariant::Reset() { win32::VariantClear(&variant_); }

void ScopedVariant::Reset(const win32::VARIANT& variant) {
  // Resetting to itself returns early; clearing first would free the value and then copy the freed
  // value back.
  if (&variant == &variant_) return;
  win32::VariantClear(&variant_);
  variant_ = variant;
}

win32::VARIANT ScopedVariant::Release() {
  const win32::VARIANT variant = variant_;
  // Re-initialized so that the destructor does not free what the caller now owns.
  win32::VariantInit(&variant_);
  return variant;
}

win32::VARIANT* ScopedVariant::Receive() {
  CHECK(variant_.vt == win32::VT_EMPTY);
  return &variant_;
}

}  // namespace base::win
