/*
 * Implements sections over a memfd or a duplicated file descriptor and maps their views with mmap,
 * keeping this process's bookkeeping in one Registry guarded by its mutex. CreateFileMappingW
 * builds a MappingObject, which enters itself under its file's device and inode so
 * LargestMappedSection can tell how far that file is mapped. MapViewOfFileEx records each view by
 * start address together with a shared pointer to its section, so a view keeps the section and its
 * descriptor alive after the handle closes. UnmapViewOfFile and FlushViewOfFile find a view from
 * any address inside it through FindView. A section that crosses to another process travels
 * through a registered codec as its descriptor plus "size,protect" text.
 */
#include "win32/kernel32/file_mapping.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <string>

#include <sys/mman.h>
#include <sys/stat.h>

#include "win32/errors.h"
#include "win32/kernel32/file_types.h"
#include "win32/kernel32/last_error.h"
#include "win32/kernel32/system_info.h"
#include "win32/machine/fault_injection.h"
#include "win32/machine/file_object.h"
#include "win32/machine/handle_inheritance.h"
#include "win32/machine/handle_table.h"

namespace win32 {

namespace {

// Declared ahead because Registry stores pointers to it before the class is defined.
class MappingObject;

// The sections and views of this process.
struct Registry {
  // Guards both maps; every function here that reads or changes them holds it.
  std::mutex lock;
  // Several sections over one file share a key. The raw pointers stay valid because each
  // MappingObject erases its own entry in its destructor; only sections with a nonzero inode are
  // entered.
  std::multimap<std::pair<dev_t, ino_t>, const MappingObject*> sections;
  struct View {
    size_t length;
    // The view's owning reference: the section, and so its descriptor, lives at least as long as
    // the view.
    std::shared_ptr<MappingObject> section;
    // PAGE_WRITECOPY, PAGE_READWRITE or PAGE_READONLY, as MapViewOfFileEx chose for the view.
    DWORD protect = PAGE_READONLY;
  };
  // Views do not overlap, so the last view starting at or below an address is the only one that
  // can hold it.
  std::map<uintptr_t, View> views;  // keyed by start address
};

Registry& GetRegistry() {
  // Built in static storage rather than on the heap: VirtualQuery asks it,
  // and the heap asks VirtualQuery while it sets itself up.
  alignas(Registry) static unsigned char storage[sizeof(Registry)];
  // Constructed once on first use and never destroyed, so it stays usable however late it is
  // asked.
  static Registry* registry = new (storage) Registry;
  return *registry;
}

class MappingObject : public KernelObject {
 public:
  // Takes ownership of |fd|. Device and inode 0 (paging-file and imported sections) keep the
  // object out of the registry.
  MappingObject(int fd, uint64_t size, DWORD protect, dev_t device, ino_t inode,
                std::u16string path)
      : fd_(fd), size_(size), protect_(protect), device_(device), inode_(inode),
        path_(std::move(path)) {
    if (inode_) {
      Registry& registry = GetRegistry();
      std::lock_guard<std::mutex> guard(registry.lock);
      registry.sections.emplace(std::make_pair(device_, inode_), this);
    }
  }
  ~MappingObject() override {
    if (inode_) {
      Registry& registry = GetRegistry();
      std::lock_guard<std::mutex> guard(registry.lock);
      // Among entries of the same file, the pointer comparison erases only this object's own
      // entry.
      auto range = registry.sections.equal_range({device_, inode_});
      for (auto it = range.first; it != range.second; ++it) {
        if (it->second == this) {
          registry.sections.erase(it);
          break;
        }
      }
    }
    // The descriptor is owned; mappings made from it stay valid after it is closed, as mmap keeps
    // its own reference.
    close(fd_);
  }
  ObjectType type() const override { return ObjectType::kMapping; }

  int fd() const { return fd_; }
  uint64_t size() const { return size_; }
  // PAGE_WRITECOPY is not writable here: copy_on_write handles it, and its writes never reach the
  // file.
  bool writable() const {
    return protect_ == PAGE_READWRITE || protect_ == PAGE_EXECUTE_READWRITE;
  }
  bool copy_on_write() const { return protect_ == PAGE_WRITECOPY; }
  const std::u16string& path() const { return path_; }
  DWORD protection() const { return protect_; }

 private:
  int fd_;
  uint64_t size_;
  DWORD protect_;
  dev_t device_;
  ino_t inode_;
  std::u16string path_;
};

// Sets the last error and returns the null handle, so failures take one line.
HANDLE FailNull(DWORD error) {
  SetLastError(error);
  return nullptr;
}

// The file access rights a file handle must hold for |protect|. PAGE_WRITECOPY needs only reading,
// as its writes stay private; 0 marks a protection this code does not support.
DWORD ProtectionNeeds(DWORD protect) {
  switch (protect) {
  case PAGE_READONLY:
  case PAGE_WRITECOPY:
  case PAGE_EXECUTE_READ:
    return FILE_READ_DATA;
  case PAGE_READWRITE:
  case PAGE_EXECUTE_READWRITE:
    return FILE_READ_DATA | FILE_WRITE_DATA;
  default:
    return 0;
  }
}

// The view that holds |address|; views.end() when none does.
std::map<uintptr_t, Registry::View>::iterator FindView(Registry& registry,
                                                       uintptr_t address) {
  // Example: views at 0x10000 (length 0x1000) and 0x30000. Address 0x10800 gets upper_bound
  // 0x30000, steps back to 0x10000 and lies below 0x11000, so it is found; address 0x20000 steps
  // back to 0x10000 but lies past its end, so end() comes back.
  auto it = registry.views.upper_bound(address);
  // No view starts at or below |address|.
  if (it == registry.views.begin()) return registry.views.end();
  --it;
  return address < it->first + it->second.length ? it : registry.views.end();
}

// Maps |length| bytes at a 64 KiB boundary (or exactly at |base|).
void* MapAligned(void* base, size_t length, int prot, int flags, int fd,
                 off_t offset) {
  // MAP_FIXED_NOREPLACE refuses to replace an existing mapping. A kernel that takes the flag only
  // as a hint may place the mapping elsewhere, so a different address is undone and refused.
  if (base) {
    void* view =
        mmap(base, length, prot, flags | MAP_FIXED_NOREPLACE, fd, offset);
    if (view == MAP_FAILED) return nullptr;
    if (view != base) {
      munmap(view, length);
      return nullptr;
    }
    return view;
  }
  // Reserves one granule more than needed, as inaccessible address space, so that an aligned start
  // with |length| bytes after it exists inside the reservation.
  const size_t slack = kAllocationGranularity;
  void* reserve = mmap(nullptr, length + slack, PROT_NONE,
                       MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (reserve == MAP_FAILED) return nullptr;
  const uintptr_t start = reinterpret_cast<uintptr_t>(reserve);
  // Rounds up to the next multiple of the granularity, a power of two. Example: start
  // 0x7f0000012000 gives 0x7f0000020000, less than one granule above start, so the view still
  // fits.
  const uintptr_t aligned = (start + slack - 1) & ~uintptr_t{slack - 1};
  // MAP_FIXED replaces that part of the reservation in one step, so no other mapping can take the
  // range between reserving and mapping.
  void* view = mmap(reinterpret_cast<void*>(aligned), length, prot,
                    flags | MAP_FIXED, fd, offset);
  if (view == MAP_FAILED) {
    // On failure the whole reservation, both parts, is released.
    munmap(reserve, length + slack);
    return nullptr;
  }
  // Releases the unused head below the aligned start.
  if (aligned > start) munmap(reserve, aligned - start);
  const uintptr_t page = 4096;
  // mmap covers whole pages, so the view ends at the next page boundary; length 100 occupies one
  // 4096-byte page, and only the reservation past that is released.
  const uintptr_t view_end = (aligned + length + page - 1) & ~(page - 1);
  const uintptr_t reserve_end = start + length + slack;
  if (reserve_end > view_end) {
    munmap(reinterpret_cast<void*>(view_end), reserve_end - view_end);
  }
  return view;
}


// Sections cross to other processes (on a handle channel or by
// inheritance) as their descriptor plus "size,protect". Sections of a named
// file keep only their bytes on the other side.
bool ExportMapping(KernelObject& object, int* fd, std::string* payload) {
  // The codec is registered only for kMapping, which makes the cast valid. The path is not sent,
  // so the other side's section has no path and no inode.
  auto& mapping = static_cast<MappingObject&>(object);
  *fd = mapping.fd();
  *payload = std::to_string(mapping.size()) + "," +
             std::to_string(mapping.protection());
  return true;
}

std::shared_ptr<KernelObject> ImportMapping(int fd,
                                            const std::string& payload) {
  // Expects the "size,protect" text of ExportMapping. Example: "196608,4" gives 196608 bytes and
  // protection 4 (PAGE_READWRITE). Without a comma after the number the import fails and the
  // received descriptor is closed here.
  char* end = nullptr;
  const unsigned long long size = strtoull(payload.c_str(), &end, 10);
  if (fd < 0 || *end != ',') {
    if (fd >= 0) close(fd);
    return nullptr;
  }
  const unsigned long protect = strtoul(end + 1, nullptr, 10);
  // Device and inode 0 keep the imported section out of LargestMappedSection, and its empty path
  // makes fault checks use u"".
  return std::make_shared<MappingObject>(fd, size, static_cast<DWORD>(protect),
                                         0, 0, std::u16string());
}

// Runs during this file's static initialization, registering the codec once.
[[maybe_unused]] const bool g_mapping_codec = [] {
  RegisterInheritanceCodec(ObjectType::kMapping,
                           {&ExportMapping, &ImportMapping});
  return true;
}();

}  // namespace

namespace files {

// The largest size among live sections over the file, 0 when there is none; sections of 4096 and
// 200000 bytes over one file give 200000.
uint64_t LargestMappedSection(dev_t device, ino_t inode) {
  Registry& registry = GetRegistry();
  std::lock_guard<std::mutex> guard(registry.lock);
  uint64_t largest = 0;
  auto range = registry.sections.equal_range({device, inode});
  for (auto it = range.first; it != range.second; ++it) {
    largest = std::max(largest, it->second->size());
  }
  return largest;
}

// Copies out the start, length and protection of the view holding |address|; false when no view
// holds it.
bool FindMappedView(uintptr_t address, uintptr_t* start, size_t* length,
                    DWORD* protect) {
  Registry& registry = GetRegistry();
  std::lock_guard<std::mutex> guard(registry.lock);
  auto it = FindView(registry, address);
  if (it == registry.views.end()) return false;
  *start = it->first;
  *length = it->second.length;
  *protect = it->second.protect;
  return true;
}

}  // namespace files

HANDLE CreateFileMappingW(HANDLE file, LPSECURITY_ATTRIBUTES security,
                          DWORD protect, DWORD maximum_size_high,
                          DWORD maximum_size_low, LPCWSTR name) {
  // The low byte holds the page protection; of the SEC_ flags in the high bits only SEC_IMAGE is
  // looked at, and only for file sections. PAGE_READWRITE | SEC_COMMIT (0x08000004) gives 0x04.
  const DWORD page_protect = protect & 0xFF;
  // High 1 and low 0x10 make 0x100000010.
  const uint64_t requested =
      (uint64_t{maximum_size_high} << 32) | maximum_size_low;
  if (!ProtectionNeeds(page_protect)) return FailNull(ERROR_INVALID_PARAMETER);
  if (name) return FailNull(ERROR_NOT_SUPPORTED);
  // Of the security attributes only bInheritHandle is used.
  const DWORD handle_flags =
      security && security->bInheritHandle ? HANDLE_FLAG_INHERIT : 0;
  std::shared_ptr<MappingObject> section;
  // A paging-file section: anonymous memory with no file behind it, so it needs an explicit size.
  if (file == INVALID_HANDLE_VALUE) {
    if (requested == 0) return FailNull(ERROR_INVALID_PARAMETER);
    if (DWORD error = fault::Check("CreateFileMappingW", u"")) {
      return FailNull(error);
    }
    // MFD_CLOEXEC keeps the descriptor out of programs started by exec.
    const int fd = memfd_create("win32-section", MFD_CLOEXEC);
    if (fd < 0) return FailNull(SetLastErrorFromErrno());
    // ftruncate gives the memfd its size, reading as zeros; any failure is reported as the
    // commitment limit.
    if (ftruncate(fd, static_cast<off_t>(requested)) != 0) {
      close(fd);
      return FailNull(ERROR_COMMITMENT_LIMIT);
    }
    section = std::make_shared<MappingObject>(fd, requested, page_protect, 0, 0,
                                              std::u16string());
  } else {
    std::shared_ptr<files::FileObject> object = files::LookupFile(file);
    if (!object) return nullptr;
    if (DWORD error =
            fault::Check("CreateFileMappingW", object->windows_path)) {
      return FailNull(error);
    }
    // Volumes, directories and handles opened on a link itself cannot back a section.
    if (object->volume || object->directory || object->link_itself) {
      return FailNull(ERROR_ACCESS_DENIED);
    }
    if (protect & SEC_IMAGE) return FailNull(ERROR_BAD_EXE_FORMAT);
    const DWORD needs = ProtectionNeeds(page_protect);
    // The file handle must grant every right the protection needs: PAGE_READWRITE over a
    // GENERIC_READ handle fails here.
    if ((HandleAccess(file) & needs) != needs) {
      return FailNull(ERROR_ACCESS_DENIED);
    }
    struct stat st;
    if (fstat(object->fd, &st) != 0) return FailNull(SetLastErrorFromErrno());
    const uint64_t file_size = static_cast<uint64_t>(st.st_size);
    // A maximum size of 0 means the file's current size.
    uint64_t size = requested ? requested : file_size;
    if (size == 0) return FailNull(ERROR_FILE_INVALID);
    // Only a writable section may extend its file; posix_fallocate from 0 to |size| both reserves
    // the blocks and lengthens the file.
    if (size > file_size) {
      if (!(needs & FILE_WRITE_DATA)) return FailNull(ERROR_ACCESS_DENIED);
      // Real blocks now, so that a full disk shows here and not as a fault
      // while the view is written.
      const int result =
          posix_fallocate(object->fd, 0, static_cast<off_t>(size));
      // posix_fallocate returns its error number instead of setting errno.
      if (result != 0) return FailNull(ErrorFromErrno(result));
    }
    // The section's own duplicate, so the section works after the file handle is closed.
    const int fd = fcntl(object->fd, F_DUPFD_CLOEXEC, 0);
    if (fd < 0) return FailNull(SetLastErrorFromErrno());
    // Device and inode enter the section into the registry.
    section = std::make_shared<MappingObject>(fd, size, page_protect, st.st_dev,
                                              st.st_ino, object->windows_path);
  }
  // The creator's handle gets every section right; narrower handles come from DuplicateHandle.
  HANDLE handle =
      InsertHandle(std::move(section), SECTION_ALL_ACCESS, handle_flags);
  SetLastError(ERROR_SUCCESS);
  return handle;
}

LPVOID MapViewOfFile(HANDLE mapping, DWORD desired_access, DWORD offset_high,
                     DWORD offset_low, SIZE_T bytes) {
  return MapViewOfFileEx(mapping, desired_access, offset_high, offset_low,
                         bytes, nullptr);
}

LPVOID MapViewOfFileEx(HANDLE mapping, DWORD desired_access, DWORD offset_high,
                       DWORD offset_low, SIZE_T bytes, LPVOID base) {
  // An unknown handle or one of another type ends with null here.
  auto section = std::static_pointer_cast<MappingObject>(
      LookupHandleOfType(mapping, ObjectType::kMapping));
  if (!section) return nullptr;
  if (DWORD error = fault::Check("MapViewOfFile", section->path())) {
    return FailNull(error);
  }
  const uint64_t offset = (uint64_t{offset_high} << 32) | offset_low;
  // The offset must be a whole number of granules: 100 fails, 0x20000 passes.
  if (offset % kAllocationGranularity) return FailNull(ERROR_MAPPED_ALIGNMENT);
  if (base && reinterpret_cast<uintptr_t>(base) % kAllocationGranularity) {
    return FailNull(ERROR_INVALID_ADDRESS);
  }
  // Checked before the subtraction below, which therefore cannot wrap.
  if (offset >= section->size()) return FailNull(ERROR_ACCESS_DENIED);
  const uint64_t length = bytes ? bytes : section->size() - offset;
  // Example: a 0x20000-byte section with offset 0x10000 leaves 0x10000 bytes, so asking for
  // 0x10001 fails.
  if (length > section->size() - offset) return FailNull(ERROR_ACCESS_DENIED);

  // Execute access is ignored; views are mapped for reading and perhaps writing.
  const DWORD access = desired_access & ~FILE_MAP_EXECUTE;
  // A copy view only when FILE_MAP_COPY is asked for alone.
  bool copy = access == FILE_MAP_COPY;
  // FILE_MAP_WRITE together with FILE_MAP_READ still makes a write view.
  const bool write = !copy && (access & FILE_MAP_WRITE);
  const DWORD handle_access = HandleAccess(mapping);
  if (write) {
    // Writes to a copy-on-write section become a private copy and never reach the file.
    if (section->copy_on_write()) {
      copy = true;
    } else if (!section->writable() || !(handle_access & SECTION_MAP_WRITE)) {
      return FailNull(ERROR_ACCESS_DENIED);
    }
  }
  // Either map right allows a view; write views were checked for SECTION_MAP_WRITE above.
  if (!(handle_access & (SECTION_MAP_READ | SECTION_MAP_WRITE))) {
    return FailNull(ERROR_ACCESS_DENIED);
  }
  // Copy views are writable too; their writes stay private.
  const int prot = PROT_READ | (write || copy ? PROT_WRITE : 0);
  // MAP_SHARED makes writes visible to the file and to every other view of the section;
  // MAP_PRIVATE keeps them in this view.
  const int flags = copy ? MAP_PRIVATE : MAP_SHARED;
  void* view = MapAligned(base, length, prot, flags, section->fd(),
                          static_cast<off_t>(offset));
  if (!view) {
    // With a fixed base the likely cause is that address; otherwise memory ran out.
    return FailNull(base ? ERROR_INVALID_ADDRESS : ERROR_NOT_ENOUGH_MEMORY);
  }
  Registry& registry = GetRegistry();
  {
    std::lock_guard<std::mutex> guard(registry.lock);
    // The moved section pointer becomes the view's owning reference.
    registry.views[reinterpret_cast<uintptr_t>(view)] =
        Registry::View{static_cast<size_t>(length), std::move(section),
                       copy    ? PAGE_WRITECOPY
                       : write ? PAGE_READWRITE
                               : PAGE_READONLY};
  }
  SetLastError(ERROR_SUCCESS);
  return view;
}

BOOL UnmapViewOfFile(LPCVOID address) {
  Registry& registry = GetRegistry();
  std::shared_ptr<MappingObject> section;
  {
    std::lock_guard<std::mutex> guard(registry.lock);
    auto it = FindView(registry, reinterpret_cast<uintptr_t>(address));
    if (it == registry.views.end()) return files::Fail(ERROR_INVALID_ADDRESS);
    munmap(reinterpret_cast<void*>(it->first), it->second.length);
    // Moved out so the last reference can drop after the guard: ~MappingObject takes the registry
    // lock itself and would otherwise lock it twice.
    section = std::move(it->second.section);
    registry.views.erase(it);
  }
  // The section may end here, outside the registry's lock.
  section.reset();
  SetLastError(ERROR_SUCCESS);
  return TRUE;
}

BOOL FlushViewOfFile(LPCVOID address, SIZE_T bytes) {
  Registry& registry = GetRegistry();
  uintptr_t start;
  uintptr_t end;
  std::u16string path;
  {
    std::lock_guard<std::mutex> guard(registry.lock);
    const uintptr_t at = reinterpret_cast<uintptr_t>(address);
    auto it = FindView(registry, at);
    if (it == registry.views.end()) return files::Fail(ERROR_INVALID_ADDRESS);
    const uintptr_t view_end = it->first + it->second.length;
    // msync needs a page-aligned start, so an address like 0x...11234 rounds down to 0x...11000;
    // flushing a little more than asked is harmless.
    start = at & ~uintptr_t{4095};
    // |bytes| 0 flushes to the view's end; a larger range is cut at that end.
    end = bytes ? std::min<uintptr_t>(at + bytes, view_end) : view_end;
    // Copied under the lock, since the section may be released once the lock is dropped.
    path = it->second.section->path();
  }
  // The fault check and msync run without the lock.
  if (DWORD error = fault::Check("FlushViewOfFile", path)) {
    return files::Fail(error);
  }
  if (msync(reinterpret_cast<void*>(start), end - start, MS_SYNC) != 0) {
    return files::Fail(SetLastErrorFromErrno());
  }
  SetLastError(ERROR_SUCCESS);
  return TRUE;
}

}  // namespace win32
