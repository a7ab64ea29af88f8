#include "win32/user32/icons.h"

#include "win32/errors.h"
#include "win32/kernel32/last_error.h"
#include "win32/kernel32/module.h"

namespace win32 {
namespace {

// Stock icon handles: this base plus the id, so they are stable and never
// collide with handles of the handle table (small multiples of 4).
constexpr uintptr_t kStockIconBase = 0x7F000000;

}  // namespace

HICON LoadIconW(HINSTANCE module, LPCWSTR name) {
  if (module == nullptr && IS_INTRESOURCE(name)) {
    const auto id = static_cast<WORD>(reinterpret_cast<uintptr_t>(name));
    if (id >= kIdiApplication && id <= kIdiInformation) {
      return reinterpret_cast<HICON>(kStockIconBase + id);
    }
  }
  SetLastError(ERROR_RESOURCE_NAME_NOT_FOUND);
  return nullptr;
}

int StockIconId(HICON icon) {
  const auto value = reinterpret_cast<uintptr_t>(icon);
  if (value >= kStockIconBase + kIdiApplication &&
      value <= kStockIconBase + kIdiInformation) {
    return static_cast<int>(value - kStockIconBase);
  }
  return 0;
}

}  // namespace win32
