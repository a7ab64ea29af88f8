// Owner of one BSTR, the length-prefixed string of COM interfaces.
#ifndef BASE_WIN_SCOPED_BSTR_H_
#define BASE_WIN_SCOPED_BSTR_H_

#include <cstddef>
#include <string_view>

#include "win32/oleaut32/bstr.h"

namespace base::win {

class ScopedBstr {
 public:
  ScopedBstr() = default;
  // A copy of |text|; an empty view gives an empty BSTR, not null. Running
  // out of memory ends the process.
  explicit ScopedBstr(std::u16string_view text);
  ScopedBstr(const ScopedBstr&) = delete;
  ScopedBstr& operator=(const ScopedBstr&) = delete;
  ~ScopedBstr();

  win32::BSTR Get() const { return bstr_; }
  // In characters; 0 for null.
  size_t Length() const;

  // Frees the held string and takes |bstr|.
  void Reset(win32::BSTR bstr = nullptr);
  // Gives up ownership.
  [[nodiscard]] win32::BSTR Release();
  // For a call that returns a BSTR through an out parameter; the owner must
  // be empty.
  win32::BSTR* Receive();

 private:
  win32::BSTR bstr_ = nullptr;
};

}  // namespace base::win

#endif  // BASE_WIN_SCOPED_BSTR_H_
