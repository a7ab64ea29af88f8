/*
 * Opens a file with CreateFileW under the requested sharing and wraps the handle in a C stream
 * with fopencookie. The stream's read, write, seek and close callbacks forward to ReadFile,
 * WriteFile, SetFilePointerEx and CloseHandle, with the handle itself as the cookie. Each open
 * stream and its handle are recorded in a process-wide slot table guarded by one mutex. A slot's
 * index gives the descriptor that _fileno returns, and _get_osfhandle turns that descriptor back
 * into the handle. fclose reaches StreamClose, which empties the slot for reuse and closes the
 * handle.
 */
#include "win32/ucrt/stdio_streams.h"

#include <errno.h>
#include <stdio.h>
#include <sys/types.h>

#include <mutex>
#include <string_view>
#include <vector>

#include "win32/errors.h"
#include "win32/kernel32/file_api.h"
#include "win32/kernel32/file_types.h"
#include "win32/machine/handle_table.h"
#include "win32/kernel32/last_error.h"

namespace win32 {

namespace {

// Descriptor n is slot n - 3 (0 to 2 stand for the standard streams).
constexpr int kFirstDescriptor = 3;

// A null stream marks a free slot, and both lookups treat it as no descriptor.
struct StreamSlot {
  FILE* stream = nullptr;
  HANDLE handle = nullptr;
};

// A function-local static, so the lock exists on first use whatever the order of static
// initialisation.
std::mutex& SlotLock() {
  static std::mutex lock;
  return lock;
}

std::vector<StreamSlot>& Slots() {
  // Allocated and never deleted, so the table is never destroyed and a stream closed late in
  // process exit still finds it.
  static auto* slots = new std::vector<StreamSlot>();
  return *slots;
}

ssize_t StreamRead(void* cookie, char* buffer, size_t size) {
  // ReadFile takes a DWORD count, so a larger request is cut to 0x7FFFFFFF bytes; the stream
  // simply sees a short read.
  DWORD want = size > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<DWORD>(size);
  DWORD got = 0;
  if (!ReadFile(static_cast<HANDLE>(cookie), buffer, want, &got, nullptr)) {
    errno = EIO;
    return -1;
  }
  // A count of 0 tells the C library it has reached the end of file, which is what sets feof.
  return got;
}

ssize_t StreamWrite(void* cookie, const char* buffer, size_t size) {
  DWORD want = size > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<DWORD>(size);
  DWORD written = 0;
  if (!WriteFile(static_cast<HANDLE>(cookie), buffer, want, &written,
                 nullptr)) {
    errno = EIO;
    return -1;
  }
  return written;
}

// fopencookie passes the requested offset in *offset and expects the new absolute position back in
// it.
int StreamSeek(void* cookie, off64_t* offset, int whence) {
  LARGE_INTEGER distance;
  distance.QuadPart = *offset;
  LARGE_INTEGER position;
  // Any whence other than SEEK_SET and SEEK_CUR is taken as SEEK_END.
  const DWORD method = whence == SEEK_SET   ? FILE_BEGIN
                       : whence == SEEK_CUR ? FILE_CURRENT
                                            : FILE_END;
  if (!SetFilePointerEx(static_cast<HANDLE>(cookie), distance, &position,
                        method)) {
    // Every failure is reported as EINVAL; the platform error stays in the last error.
    errno = EINVAL;
    return -1;
  }
  *offset = position.QuadPart;
  return 0;
}

// The slot is emptied before CloseHandle. Once the handle is closed, its value could go to another
// open, and this match by value would then clear that open's slot too.
int StreamClose(void* cookie) {
  HANDLE handle = static_cast<HANDLE>(cookie);
  {
    std::lock_guard<std::mutex> hold(SlotLock());
    for (StreamSlot& slot : Slots()) {
      if (slot.handle == handle) slot = StreamSlot();
    }
  }
  return CloseHandle(handle) ? 0 : EOF;
}

}  // namespace

FILE* _wfsopen(LPCWSTR file_name, LPCWSTR mode, int share_flag) {
  // A null mode counts as empty and fails. Everything from the first comma on (",ccs=...") is
  // dropped before parsing.
  std::u16string_view text = mode ? mode : u"";
  text = text.substr(0, text.find(u','));
  if (text.empty()) {
    SetLastError(ERROR_INVALID_PARAMETER);
    errno = EINVAL;
    return nullptr;
  }
  // Only the first character and a '+' are examined, so b, t and N are accepted and ignored. For
  // example, "r+b" gives read and write access and host mode "r+".
  const bool update = text.find(u'+') != std::u16string_view::npos;
  DWORD access = 0;
  DWORD disposition = 0;
  const char* host_mode = nullptr;
  switch (text[0]) {
    case u'r':
      access = GENERIC_READ | (update ? GENERIC_WRITE : 0);
      disposition = OPEN_EXISTING;
      host_mode = update ? "r+" : "r";
      break;
    case u'w':
      access = GENERIC_WRITE | (update ? GENERIC_READ : 0);
      disposition = CREATE_ALWAYS;
      host_mode = update ? "w+" : "w";
      break;
    case u'a':
      access = FILE_APPEND_DATA | (update ? GENERIC_READ : 0);
      disposition = OPEN_ALWAYS;
      host_mode = update ? "a+" : "a";
      break;
    default:
      SetLastError(ERROR_INVALID_PARAMETER);
      errno = EINVAL;
      return nullptr;
  }
  DWORD share = 0;
  // Maps the denial to what other opens may still do. _SH_DENYWR lets them only read, and
  // _SH_DENYRD lets them only write.
  switch (share_flag) {
    case _SH_DENYRW:
      share = 0;
      break;
    case _SH_DENYWR:
      share = FILE_SHARE_READ;
      break;
    case _SH_DENYRD:
      share = FILE_SHARE_WRITE;
      break;
    case _SH_DENYNO:
      share = FILE_SHARE_READ | FILE_SHARE_WRITE;
      break;
    default:
      SetLastError(ERROR_INVALID_PARAMETER);
      errno = EINVAL;
      return nullptr;
  }
  HANDLE handle = CreateFileW(file_name, access, share, nullptr, disposition,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    // Only the two not-found codes become ENOENT. Every other failure, including a sharing
    // violation, becomes EACCES, while the last error keeps the exact code.
    errno = GetLastError() == ERROR_FILE_NOT_FOUND ||
                    GetLastError() == ERROR_PATH_NOT_FOUND
                ? ENOENT
                : EACCES;
    return nullptr;
  }
  // CreateFileW has done the creating and emptying; for the C library the
  // mode only says which directions are allowed.
  cookie_io_functions_t functions = {StreamRead, StreamWrite, StreamSeek,
                                     StreamClose};
  FILE* stream = fopencookie(handle, host_mode, functions);
  if (!stream) {
    // No stream owns the handle yet, so it must be closed here.
    CloseHandle(handle);
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  // The first free slot is reused before the table grows. If slots 0 and 1 are in use and slot 0's
  // stream is closed, the next open gets descriptor 3 again.
  std::lock_guard<std::mutex> hold(SlotLock());
  std::vector<StreamSlot>& slots = Slots();
  for (StreamSlot& slot : slots) {
    if (!slot.stream) {
      slot = {stream, handle};
      return stream;
    }
  }
  slots.push_back({stream, handle});
  return stream;
}

int _fileno(FILE* stream) {
  std::lock_guard<std::mutex> hold(SlotLock());
  const std::vector<StreamSlot>& slots = Slots();
  // A linear search by pointer. A null stream, or one not opened by _wfsopen, gives -1 with EBADF.
  // Slot 2, for example, gives descriptor 5.
  for (size_t i = 0; i < slots.size(); ++i) {
    if (stream && slots[i].stream == stream) {
      return kFirstDescriptor + static_cast<int>(i);
    }
  }
  errno = EBADF;
  return -1;
}

intptr_t _get_osfhandle(int descriptor) {
  std::lock_guard<std::mutex> hold(SlotLock());
  const std::vector<StreamSlot>& slots = Slots();
  // A descriptor below 3 wraps to a huge index, but the first test rejects it before the index is
  // used. Descriptor 5 gives index 2.
  const size_t index = static_cast<size_t>(descriptor - kFirstDescriptor);
  if (descriptor < kFirstDescriptor || index >= slots.size() ||
      !slots[index].stream) {
    errno = EBADF;
    return reinterpret_cast<intptr_t>(INVALID_HANDLE_VALUE);
  }
  return reinterpret_cast<intptr_t>(slots[index].handle);
}

}  // namespace win32
