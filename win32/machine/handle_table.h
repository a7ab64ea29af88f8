// The process's handle table: Windows-like handle values (non-zero multiples
// of 4) naming reference-counted kernel objects. Every kind of object derives
// from KernelObject and is handed out through InsertHandle: events (synch.cc),
// mutexes (mutex.cc), threads (threads.cc), processes and a child's primary
// thread (process_api.cc), files (file_object.h), file mappings
// (file_mapping.cc), tokens (access_token.cc), jobs (jobs.cc), find handles
// (find_files.cc) and process snapshots (toolhelp.cc).
#ifndef WIN32_MACHINE_HANDLE_TABLE_H_
#define WIN32_MACHINE_HANDLE_TABLE_H_

#include <memory>
#include <vector>

#include "win32/kernel32/handles.h"
#include "win32/types.h"

namespace win32 {

class WaitableObject;

enum class ObjectType {
  kEvent,
  kMutex,
  kThread,
  kProcess,
  kFile,
  kMapping,
  kToken,
  kChannel,
  kOther,
};

// The object behind one or more handles; it lives while a handle or another
// holder keeps a reference.
class KernelObject {
 public:
  KernelObject() = default;
  KernelObject(const KernelObject&) = delete;
  KernelObject& operator=(const KernelObject&) = delete;
  virtual ~KernelObject() = default;

  virtual ObjectType type() const = 0;
  // Objects that a wait function accepts return themselves.
  virtual WaitableObject* AsWaitable() { return nullptr; }
  // True for an object that stands for this very process (DuplicateHandle
  // accepts it as the source or target process).
  virtual bool IsCurrentProcess() const { return false; }
};

// Adds a handle for |object| and returns it; never fails short of memory.
HANDLE InsertHandle(std::shared_ptr<KernelObject> object, DWORD access = 0,
                    DWORD flags = 0);

// Adds a handle of the given value (a child rebuilding the handles it
// inherited); null when the value is taken or not a handle value.
HANDLE InsertHandleAt(uintptr_t value, std::shared_ptr<KernelObject> object,
                      DWORD access, DWORD flags);

// Run once, before the first lookup of a handle: a child rebuilds the
// handles it inherited.
using HandleImportHook = void (*)();
void SetHandleImportHook(HandleImportHook hook);

// The object behind |handle| (pseudo-handles included), or null with the
// last error ERROR_INVALID_HANDLE.
std::shared_ptr<KernelObject> LookupHandle(HANDLE handle);

// As LookupHandle, but also null (ERROR_INVALID_HANDLE) when the object is
// not of |type|.
std::shared_ptr<KernelObject> LookupHandleOfType(HANDLE handle,
                                                 ObjectType type);

// The access mask the handle was created with; 0 for a bad handle.
DWORD HandleAccess(HANDLE handle);

// Whoever implements process objects supplies the object that the
// GetCurrentProcess pseudo-handle stands for (and that DuplicateHandle of it
// yields).
using CurrentProcessObjectProvider = std::shared_ptr<KernelObject> (*)();
void SetCurrentProcessObjectProvider(CurrentProcessObjectProvider provider);

// The handles marked HANDLE_FLAG_INHERIT, for a launch that passes them all.
std::vector<HANDLE> InheritableHandles();

}  // namespace win32

#endif  // WIN32_MACHINE_HANDLE_TABLE_H_
