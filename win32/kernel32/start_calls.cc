#include "win32/kernel32/start_calls.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include <sys/stat.h>

#include "win32/errors.h"
#include "win32/kernel32/file_system.h"
#include "win32/kernel32/last_error.h"
#include "win32/kernel32/process_api.h"
#include "win32/kernel32/synch.h"
#include "win32/kernel32/virtual_memory.h"
#include "win32/machine/handle_table.h"
#include "win32/machine/machine.h"
#include "win32/machine/process_object.h"
#include "win32/machine/start_record.h"

namespace win32 {

namespace {

using start_record::StartFunction;

// The functions that may be queued to another process, as GetProcAddress
// gives them from kernel32.dll (the module table exports these very
// functions).
struct Queueable {
  StartFunction function;
  const void* address;
};

const Queueable* FindQueueable(PAPCFUNC function) {
  static const Queueable kQueueable[] = {
      {StartFunction::kSleep, reinterpret_cast<const void*>(&Sleep)},
      {StartFunction::kDeleteFileW,
       reinterpret_cast<const void*>(&DeleteFileW)},
      {StartFunction::kExitProcess,
       reinterpret_cast<const void*>(&ExitProcess)},
  };
  for (const Queueable& entry : kQueueable) {
    if (entry.address == reinterpret_cast<const void*>(function)) return &entry;
  }
  return nullptr;
}

// The object of |process| when it is this process (null otherwise, with
// |*current| telling which); false with the error set for a bad handle.
bool Resolve(HANDLE process, DWORD access,
             std::shared_ptr<ProcessObject>* object, bool* current) {
  *current = process == GetCurrentProcess();
  if (*current) return true;
  *object = LookupProcess(process, access);
  if (!*object) return false;
  *current = (*object)->is_current();
  return true;
}

// Reads at most |limit| bytes of |fd| up to its end; false past the limit.
bool ReadBounded(int fd, size_t limit, std::string* out) {
  char buffer[4096];
  for (;;) {
    const ssize_t n = read(fd, buffer, sizeof(buffer));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) return true;
    if (out->size() + static_cast<size_t>(n) > limit) return false;
    out->append(buffer, static_cast<size_t>(n));
  }
}

}  // namespace

LPVOID VirtualAllocEx(HANDLE process, LPVOID address, SIZE_T size,
                      DWORD allocation_type, DWORD protect) {
  std::shared_ptr<ProcessObject> object;
  bool current = false;
  if (!Resolve(process, PROCESS_VM_OPERATION, &object, &current)) {
    return nullptr;
  }
  if (current) return VirtualAlloc(address, size, allocation_type, protect);
  if (address || !(allocation_type & MEM_COMMIT)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  uintptr_t allocated = 0;
  DWORD error = ERROR_ACCESS_DENIED;
  object->UpdateStartRecord([&](start_record::Record& record) {
    allocated = record.Allocate(size, &error);
    return allocated != 0;
  });
  if (!allocated) {
    SetLastError(error);
    return nullptr;
  }
  SetLastError(ERROR_SUCCESS);
  return reinterpret_cast<LPVOID>(allocated);
}

BOOL WriteProcessMemory(HANDLE process, LPVOID base, LPCVOID buffer,
                        SIZE_T size, SIZE_T* written) {
  if (written) *written = 0;
  std::shared_ptr<ProcessObject> object;
  bool current = false;
  if (!Resolve(process, PROCESS_VM_WRITE | PROCESS_VM_OPERATION, &object,
               &current)) {
    return FALSE;
  }
  if (size && (!base || !buffer)) {
    SetLastError(ERROR_NOACCESS);
    return FALSE;
  }
  if (current) {
    if (size) memmove(base, buffer, size);
  } else {
    bool waiting = false;
    bool copied = false;
    object->UpdateStartRecord([&](start_record::Record& record) {
      waiting = true;
      copied = record.Write(reinterpret_cast<uintptr_t>(base), buffer, size);
      return copied;
    });
    if (!copied) {
      SetLastError(waiting ? ERROR_PARTIAL_COPY : ERROR_ACCESS_DENIED);
      return FALSE;
    }
  }
  if (written) *written = size;
  SetLastError(ERROR_SUCCESS);
  return TRUE;
}

DWORD QueueUserAPC(PAPCFUNC function, HANDLE thread, ULONG_PTR data) {
  std::shared_ptr<ProcessObject> process = ProcessOfChildThread(thread);
  if (!process) {
    SetLastError(LookupHandle(thread) ? ERROR_NOT_SUPPORTED
                                      : ERROR_INVALID_HANDLE);
    return 0;
  }
  const Queueable* queueable = FindQueueable(function);
  if (!queueable) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  DWORD error = ERROR_ACCESS_DENIED;
  if (!process->UpdateStartRecord([&](start_record::Record& record) {
        return record.Queue(queueable->function, data, &error);
      })) {
    SetLastError(error);
    return 0;
  }
  SetLastError(ERROR_SUCCESS);
  return 1;
}

void RunQueuedStartCalls() {
  const char* setting = getenv(kStartCallsVariable);
  if (!setting) return;
  char* end = nullptr;
  const long fd = strtol(setting, &end, 10);
  const bool valid = end != setting && *end == '\0' && fd > 2 && fd < 65536;
  // Neither this process again nor its children see it.
  unsetenv(kStartCallsVariable);
  if (!valid) return;
  struct stat st;
  if (fstat(static_cast<int>(fd), &st) != 0 || !S_ISFIFO(st.st_mode)) return;
  std::string bytes;
  // Blocks and calls with their headers stay well inside this.
  const bool complete =
      ReadBounded(static_cast<int>(fd), 2 * start_record::kMaxMemory, &bytes);
  close(static_cast<int>(fd));
  start_record::Record record;
  if (!complete || !start_record::Decode(bytes, &record)) return;
  // The process belongs to its machine from its start: what it does after a
  // long sleep acts on that machine even if the parent's setting of it is
  // gone by then (a test's machine that was removed stays removed).
  machine::Root();
  // The blocks' bytes are the child's memory: a string's storage is aligned
  // for wide characters.
  for (const start_record::Call& call : record.calls) {
    switch (call.function) {
    case StartFunction::kSleep:
      Sleep(static_cast<DWORD>(call.argument));
      break;
    case StartFunction::kDeleteFileW: {
      size_t block;
      size_t offset;
      start_record::Locate(record, call.argument, &block, &offset);
      DeleteFileW(reinterpret_cast<LPCWSTR>(record.blocks[block].bytes.data() +
                                            offset));
      break;
    }
    case StartFunction::kExitProcess:
      ExitProcess(static_cast<UINT>(call.argument));
    }
  }
}

}  // namespace win32
