/*
 * Allocates, measures and frees the single BSTR a ScopedBstr owns, stopping the process when a
 * copy cannot be allocated.
 */
#include "base/win/scoped_bstr.h"

#include <cstdint>

#include "base/check.h"
#include "base/process/memory.h"

namespace base::win {

ScopedBstr::ScopedBstr(std::u16string_view text) {
  CHECK(text.size() <= UINT32_MAX);
  const auto length = static_cast<win32::UINT>(text.size());
  bstr_ = win32::SysAllocStringLen(text.data(), length);
  // The byte count is two per char16_t plus a terminator, so a length of 3 reports 8.
  if (!bstr_) TerminateBecauseOutOfMemory(size_t{length} * 2 + 2);
}

ScopedBstr::~ScopedBstr() { win32::SysFreeString(bstr_); }

size_t ScopedBstr::Length() const { return win32::SysStringLen(bstr_); }

void ScopedBstr::Reset(win32::BSTR bstr) {
  // Without this check, resetting to the held string would free it and then keep the freed
  // pointer.
  if (bstr == bstr_) return;
  win32::SysFreeString(bstr_);
  bstr_ = bstr;
}

win32::BSTR ScopedBstr::Release() {
  win32::BSTR bstr = bstr_;
  bstr_ = nullptr;
  return bstr;
}

win32::BSTR* ScopedBstr::Receive() {
  CHECK(!bstr_);
  return &bstr_;
}

}  // namespace base::win
