// The platform half of File: opening and the calls on the handle.
#include <climits>
#include <string_view>

#include "base/check.h"
#include "base/files/file.h"
#include "base/files/file_util.h"
#include "base/threading/scoped_blocking_call.h"
#include "base/trace_event/trace_event.h"
#include "win32/errors.h"
#include "win32/kernel32/file_api.h"
#include "win32/kernel32/handles.h"
#include "win32/kernel32/last_error.h"

namespace base {

namespace {

// Every slice below is gated on this category through BuiltinTraceCategories::IsEnabled.
constexpr size_t kFileCategory =
    TRACE_EVENT_CATEGORY_INDEX("disabled-by-default-file");

}  // namespace

// One trace slice around a platform call of a File, on a track of that
// File, while the file category is enabled.
class FileTracing {
 public:
  // The slice begins only if the category is enabled at construction, and the destructor ends it
  // only if began_ is set, so a category switched on mid-call never gets an unmatched end. size
  // carries the offset for Seek and the length for SetLength.
  FileTracing(const File* file, std::string_view name, int64_t size)
      : file_(file) {
    if (!trace_event::BuiltinTraceCategories::IsEnabled(kFileCategory)) return;
    began_ = true;
    trace_event::internal::Emit(
        kFileCategory, perfetto::EventType::kSliceBegin, name,
        [&](perfetto::EventArgs& args) {
          args.track_uuid = Track();
          args.Annotate("path", file_->tracing_path_.AsUTF8Unsafe());
          args.Annotate("size", size);
        });
  }
  FileTracing(const FileTracing&) = delete;
  FileTracing& operator=(const FileTracing&) = delete;
  ~FileTracing() {
    if (!began_) return;
    trace_event::internal::Emit(
        kFileCategory, perfetto::EventType::kSliceEnd, {},
        [&](perfetto::EventArgs& args) { args.track_uuid = Track(); });
  }

 private:
  // The track id comes from the File's address, so all slices of one File share a track and their
  // begins and ends pair up.
  uint64_t Track() const { return perfetto::Flow::FromPointer(file_).id; }

  const File* file_;
  bool began_ = false;
};

void File::Initialize(const FilePath& path, uint32_t flags) {
  // A path with a parent reference is refused before any tracing or platform call. tracing_path_
  // is recorded only if the category is on at open, so slices of files opened earlier carry
  // whatever tracing_path_ held before.
  if (path.ReferencesParent()) {
    win32::SetLastError(win32::ERROR_ACCESS_DENIED);
    error_details_ = FILE_ERROR_ACCESS_DENIED;
    return;
  }
  if (trace_event::BuiltinTraceCategories::IsEnabled(kFileCategory)) {
    tracing_path_ = path;
  }
  FileTracing trace(this, "File::Initialize", 0);
  DoInitialize(path, flags);
}

void File::DoInitialize(const FilePath& path, uint32_t flags) {
  ScopedBlockingCall blocking(FROM_HERE, BlockingType::kMayBlock);

  // The disposition checks run in a fixed order and each overrides the one before, so with several
  // flags the later check wins: FLAG_OPEN_EXISTING | FLAG_CREATE_ALWAYS opens with CREATE_ALWAYS.
  // With none of them set, the CHECK stops the process.
  win32::DWORD disposition = 0;
  if (flags & FLAG_OPEN_EXISTING) disposition = win32::OPEN_EXISTING;
  if (flags & FLAG_CREATE_NEW) disposition = win32::CREATE_NEW;
  if (flags & FLAG_OPEN_ALWAYS) disposition = win32::OPEN_ALWAYS;
  if (flags & FLAG_CREATE_ALWAYS) disposition = win32::CREATE_ALWAYS;
  if (flags & FLAG_OPEN_TRUNCATED) disposition = win32::TRUNCATE_EXISTING;
  CHECK(disposition != 0);

  win32::DWORD access = 0;
  // FLAG_APPEND replaces GENERIC_WRITE with FILE_APPEND_DATA, even when FLAG_WRITE is set too, so
  // the handle can add data but not overwrite it.
  if (flags & FLAG_APPEND) {
    access = win32::FILE_APPEND_DATA;
  } else if (flags & FLAG_WRITE) {
    access = win32::GENERIC_WRITE;
  }
  if (flags & FLAG_READ) access |= win32::GENERIC_READ;
  if (flags & FLAG_WRITE_ATTRIBUTES) access |= win32::FILE_WRITE_ATTRIBUTES;
  // Asking for execute and no-execute together is a programming error and crashes.
  if (flags & FLAG_EXECUTE) {
    CHECK(!(flags & FLAG_NO_EXECUTE));
    access |= win32::GENERIC_EXECUTE;
  }
  // DELETE access is what DeleteOnClose needs later to change the disposition of the open file.
  if (flags & FLAG_CAN_DELETE_ON_CLOSE) access |= win32::DELETE;

  // By default other opens may read and write; the exclusive flags remove those rights, and
  // deleting is allowed only with FLAG_SHARE_DELETE.
  win32::DWORD sharing = win32::FILE_SHARE_READ | win32::FILE_SHARE_WRITE;
  if (flags & FLAG_EXCLUSIVE_READ) sharing &= ~win32::FILE_SHARE_READ;
  if (flags & FLAG_EXCLUSIVE_WRITE) sharing &= ~win32::FILE_SHARE_WRITE;
  if (flags & FLAG_SHARE_DELETE) sharing |= win32::FILE_SHARE_DELETE;

  win32::DWORD create_flags = 0;
  if (flags & FLAG_ASYNC) create_flags |= win32::FILE_FLAG_OVERLAPPED;
  if (flags & FLAG_TEMPORARY) create_flags |= win32::FILE_ATTRIBUTE_TEMPORARY;
  if (flags & FLAG_HIDDEN) create_flags |= win32::FILE_ATTRIBUTE_HIDDEN;
  if (flags & FLAG_DELETE_ON_CLOSE) {
    create_flags |= win32::FILE_FLAG_DELETE_ON_CLOSE;
  }
  if (flags & FLAG_BACKUP_SEMANTICS) {
    create_flags |= win32::FILE_FLAG_BACKUP_SEMANTICS;
  }
  if (flags & FLAG_SEQUENTIAL_SCAN) {
    create_flags |= win32::FILE_FLAG_SEQUENTIAL_SCAN;
  }

  file_.Set(win32::CreateFileW(path.value().c_str(), access, sharing, nullptr,
                               disposition, create_flags, nullptr));

  // On failure file_ stays invalid and error_details_ takes the mapped last error; async_ and
  // created_ keep their previous values.
  if (!file_.IsValid()) {
    error_details_ = GetLastFileError();
    return;
  }
  error_details_ = FILE_OK;
  async_ = (flags & FLAG_ASYNC) != 0;
  // With OPEN_ALWAYS, CreateFileW sets ERROR_ALREADY_EXISTS when the file was already there, so
  // created_ tells whether it was made now; CREATE_ALWAYS reports created even when it replaced an
  // existing file.
  if (flags & FLAG_OPEN_ALWAYS) {
    created_ = win32::GetLastError() != win32::ERROR_ALREADY_EXISTS;
  } else if (flags & (FLAG_CREATE_NEW | FLAG_CREATE_ALWAYS)) {
    created_ = true;
  }
  if (flags & FLAG_NO_EXECUTE) PreventExecuteMapping(path);
}

void File::Close() {
  // Only a valid handle is traced and closed, so a second Close does nothing.
  if (!file_.IsValid()) return;
  FileTracing trace(this, "File::Close", 0);
  file_.Close();
}

int64_t File::Seek(Whence whence, int64_t offset) {
  ScopedBlockingCall blocking(FROM_HERE, BlockingType::kMayBlock);
  FileTracing trace(this, "File::Seek", offset);
  win32::LARGE_INTEGER distance;
  distance.QuadPart = offset;
  win32::LARGE_INTEGER position;
  // whence is passed through unchanged as the platform move method; the new absolute position is
  // returned, or -1 on failure.
  if (!win32::SetFilePointerEx(file_.Get(), distance, &position,
                               static_cast<win32::DWORD>(whence))) {
    return -1;
  }
  return position.QuadPart;
}

int File::Read(int64_t offset, char* data, int size) {
  ScopedBlockingCall blocking(FROM_HERE, BlockingType::kMayBlock);
  if (size < 0 || offset < 0) return -1;
  FileTracing trace(this, "File::Read", size);
  win32::OVERLAPPED overlapped = {};
  // The 64-bit offset is split across Offset and OffsetHigh: 4294967312 becomes Offset 16 and
  // OffsetHigh 1. Reading at or past the end gives 0 through ERROR_HANDLE_EOF, and any other
  // failure gives -1.
  overlapped.u.s.Offset = static_cast<win32::DWORD>(offset);
  overlapped.u.s.OffsetHigh = static_cast<win32::DWORD>(offset >> 32);
  win32::DWORD bytes_read = 0;
  if (win32::ReadFile(file_.Get(), data, static_cast<win32::DWORD>(size),
                      &bytes_read, &overlapped)) {
    CHECK(bytes_read <= INT_MAX);
    return static_cast<int>(bytes_read);
  }
  return win32::GetLastError() == win32::ERROR_HANDLE_EOF ? 0 : -1;
}

int File::ReadAtCurrentPos(char* data, int size) {
  ScopedBlockingCall blocking(FROM_HERE, BlockingType::kMayBlock);
  if (size < 0) return -1;
  FileTracing trace(this, "File::ReadAtCurrentPos", size);
  win32::DWORD bytes_read = 0;
  // Without an OVERLAPPED structure the read starts at the handle's current position and advances
  // it, unlike Read.
  if (win32::ReadFile(file_.Get(), data, static_cast<win32::DWORD>(size),
                      &bytes_read, nullptr)) {
    CHECK(bytes_read <= INT_MAX);
    return static_cast<int>(bytes_read);
  }
  return win32::GetLastError() == win32::ERROR_HANDLE_EOF ? 0 : -1;
}

int File::Write(int64_t offset, const char* data, int size) {
  ScopedBlockingCall blocking(FROM_HERE, BlockingType::kMayBlock);
  // Negative sizes or offsets are rejected before any platform call; otherwise the count WriteFile
  // reports is returned.
  if (size < 0 || offset < 0) return -1;
  FileTracing trace(this, "File::Write", size);
  win32::OVERLAPPED overlapped = {};
  overlapped.u.s.Offset = static_cast<win32::DWORD>(offset);
  overlapped.u.s.OffsetHigh = static_cast<win32::DWORD>(offset >> 32);
  win32::DWORD bytes_written = 0;
  if (!win32::WriteFile(file_.Get(), data, static_cast<win32::DWORD>(size),
                        &bytes_written, &overlapped)) {
    return -1;
  }
  return static_cast<int>(bytes_written);
}

int File::WriteAtCurrentPos(const char* data, int size) {
  ScopedBlockingCall blocking(FROM_HERE, BlockingType::kMayBlock);
  if (size < 0) return -1;
  FileTracing trace(this, "File::WriteAtCurrentPos", size);
  win32::DWORD bytes_written = 0;
  if (!win32::WriteFile(file_.Get(), data, static_cast<win32::DWORD>(size),
                        &bytes_written, nullptr)) {
    return -1;
  }
  return static_cast<int>(bytes_written);
}

int64_t File::GetLength() {
  ScopedBlockingCall blocking(FROM_HERE, BlockingType::kMayBlock);
  FileTracing trace(this, "File::GetLength", 0);
  win32::LARGE_INTEGER size;
  if (!win32::GetFileSizeEx(file_.Get(), &size)) return -1;
  return size.QuadPart;
}

bool File::SetLength(int64_t length) {
  ScopedBlockingCall blocking(FROM_HERE, BlockingType::kMayBlock);
  FileTracing trace(this, "File::SetLength", length);
  win32::LARGE_INTEGER zero;
  zero.QuadPart = 0;
  win32::LARGE_INTEGER position;
  // The position is saved, moved to length where the file is cut or extended, then put back even
  // if it now lies past the end: at position 100, SetLength(40) leaves a 40-byte file with the
  // position still at 100.
  if (!win32::SetFilePointerEx(file_.Get(), zero, &position,
                               win32::FILE_CURRENT)) {
    return false;
  }
  win32::LARGE_INTEGER new_end;
  new_end.QuadPart = length;
  if (!win32::SetFilePointerEx(file_.Get(), new_end, nullptr,
                               win32::FILE_BEGIN) ||
      !win32::SetEndOfFile(file_.Get())) {
    return false;
  }
  return win32::SetFilePointerEx(file_.Get(), position, nullptr,
                                 win32::FILE_BEGIN) != 0;
}

bool File::Flush() {
  ScopedBlockingCall blocking(FROM_HERE, BlockingType::kMayBlock);
  FileTracing trace(this, "File::Flush", 0);
  return win32::FlushFileBuffers(file_.Get()) != 0;
}

File File::Duplicate() const {
  // An invalid File yields FILE_ERROR_FAILED without any platform call; otherwise the copy gets
  // its own handle with the same access and async mode, so closing either File leaves the other
  // open.
  if (!IsValid()) return File(FILE_ERROR_FAILED);
  FileTracing trace(this, "File::Duplicate", 0);
  win32::HANDLE other = nullptr;
  if (!win32::DuplicateHandle(win32::GetCurrentProcess(), file_.Get(),
                              win32::GetCurrentProcess(), &other, 0,
                              win32::FALSE, win32::DUPLICATE_SAME_ACCESS)) {
    return File(GetLastFileError());
  }
  return File(win::ScopedHandle(other), async_);
}

bool File::DeleteOnClose(bool delete_on_close) {
  // Sets or clears the delete-on-close disposition of the open file; the call needs DELETE access,
  // which DoInitialize requests only under FLAG_CAN_DELETE_ON_CLOSE.
  win32::FILE_DISPOSITION_INFO disposition = {delete_on_close};
  return win32::SetFileInformationByHandle(file_.Get(),
                                           win32::FileDispositionInfo,
                                           &disposition,
                                           sizeof(disposition)) != 0;
}

}  // namespace base
