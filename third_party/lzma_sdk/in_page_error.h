// The reader's handling of in-page errors: which faults it takes (an in-page
// error inside the memory it decodes into or copies from) and what an
// entry's result becomes for the failed paging I/O's status.
#ifndef THIRD_PARTY_LZMA_SDK_IN_PAGE_ERROR_H_
#define THIRD_PARTY_LZMA_SDK_IN_PAGE_ERROR_H_

#include <cstdint>
#include <span>

#include "third_party/lzma_sdk/seven_zip_reader.h"
#include "win32/kernel32/fault_guard.h"

namespace seven_zip {

// EXCEPTION_EXECUTE_HANDLER, with the paging status stored in |status|,
// when |pointers| holds an in-page error at an address inside one of
// |regions|; EXCEPTION_CONTINUE_SEARCH otherwise. Safe to run while a fault
// is delivered.
win32::LONG FilterInPageError(const win32::EXCEPTION_POINTERS* pointers,
                              std::span<const std::span<uint8_t>> regions,
                              win32::DWORD* status);

// kIoError for a device failure, kDiskFull for a full disk, kUnknownError
// for any other status.
SevenZipResult InPageStatusToResult(win32::DWORD status);

}  // namespace seven_zip

#endif  // THIRD_PARTY_LZMA_SDK_IN_PAGE_ERROR_H_
