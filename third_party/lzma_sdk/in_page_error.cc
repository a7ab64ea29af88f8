/*
 * Decides whether a fault is an in-page error inside one of the given memory regions and turns the
 * failed paging I/O's status into a reader result. The filter stores that status for the caller,
 * which then passes it to InPageStatusToResult.
 */
#include "third_party/lzma_sdk/in_page_error.h"

namespace seven_zip {

win32::LONG FilterInPageError(const win32::EXCEPTION_POINTERS* pointers,
                              std::span<const std::span<uint8_t>> regions,
                              win32::DWORD* status) {
  const win32::EXCEPTION_RECORD* record = pointers->ExceptionRecord;
  // Without the third parameter there is no paging status to report, so the fault is passed on.
  if (record->ExceptionCode != win32::EXCEPTION_IN_PAGE_ERROR ||
      record->NumberParameters < 3) {
    return win32::EXCEPTION_CONTINUE_SEARCH;
  }
  uintptr_t address = record->ExceptionInformation[1];
  for (std::span<uint8_t> region : regions) {
    uintptr_t begin = reinterpret_cast<uintptr_t>(region.data());
    // The offset is compared rather than begin + size, which cannot overflow: begin 0x1000 and
    // size 0x100 take 0x10FF but not 0x1100.
    if (region.empty() || address < begin || address - begin >= region.size())
      continue;
    *status = static_cast<win32::DWORD>(record->ExceptionInformation[2]);
    return win32::EXCEPTION_EXECUTE_HANDLER;
  }
  return win32::EXCEPTION_CONTINUE_SEARCH;
}

SevenZipResult InPageStatusToResult(win32::DWORD status) {
  switch (status) {
  case 0xC000000E:  // No such device.
  case 0xC0000010:  // Invalid device request.
  case 0xC000009C:  // Device data error.
  case 0xC000009D:  // Device not connected.
  case 0xC00000B5:  // I/O timeout.
  case 0xC0000148:  // Invalid level.
  case 0xC0000185:  // I/O device error.
  case 0xC0000483:  // Device hardware error.
    return SevenZipResult::kIoError;
  case 0xC000007F:  // Disk full.
    return SevenZipResult::kDiskFull;
  // Statuses outside these two groups, including success, become kUnknownError.
  default:
    return SevenZipResult::kUnknownError;
  }
}

}  // namespace seven_zip
