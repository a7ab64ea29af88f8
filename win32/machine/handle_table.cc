/*
 * Keeps the process's handle table: a map from handle value to a slot holding the object
 * reference, access mask and flags, all behind one mutex. Values come from a counter that grows
 * and wraps, while the pseudo-handles -1 and -2 are resolved on each call and never stored. Most
 * entry points first run the import hook once, so handles a child inherited are in place before
 * any lookup, close or flag query. InsertHandleAt skips the hook so the hook itself can fill the
 * table. Same-process DuplicateHandle looks up the source, picks the access, optionally closes the
 * source, then inserts a new slot; any other process goes to the cross-process path.
 */
#include "win32/machine/handle_table.h"

#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <unordered_map>
#include <utility>

#include "win32/errors.h"
#include "win32/kernel32/last_error.h"
#include "win32/kernel32/threads.h"
#include "win32/machine/cross_process_handles.h"

namespace win32 {

namespace {

// The two pseudo-handles are never in the map, so LookupHandle and CloseHandle test for them
// before searching it.
constexpr uintptr_t kCurrentProcessPseudo = static_cast<uintptr_t>(-1);
constexpr uintptr_t kCurrentThreadPseudo = static_cast<uintptr_t>(-2);
// Handle values stay well below the pseudo-handle range (-1 to -12 in the
// low 32 bits), so every real handle passes the program's validity test.
constexpr uintptr_t kLastHandleValue = 0x7FFFFFFC;

// The object reference keeps the object alive while this handle is open; access and flags belong
// to the handle, so two handles to one object can differ.
struct Slot {
  std::shared_ptr<KernelObject> object;
  DWORD access = 0;
  DWORD flags = 0;
};

struct Table {
  std::mutex lock;
  std::unordered_map<uintptr_t, Slot> slots;
  // The value handed out last, where InsertHandle's search resumes; it starts at 0, so the first
  // handle is 4.
  uintptr_t last = 0;
};

Table& GetTable() {
  // Allocated and never freed, so the table stays usable during static destruction.
  static Table* table = new Table;
  return *table;
}

std::atomic<CurrentProcessObjectProvider> g_process_provider{nullptr};

std::atomic<HandleImportHook> g_import_hook{nullptr};
// If no hook is set yet, the flag is not consumed, so a hook set later still runs on the next
// table call; once run, other threads wait in call_once until it finishes.
std::once_flag g_import_once;

// The hook inserts with InsertHandleAt only, so it never re-enters here.
void RunImportHook() {
  if (HandleImportHook hook = g_import_hook.load()) {
    std::call_once(g_import_once, hook);
  }
}

uintptr_t Value(HANDLE handle) { return reinterpret_cast<uintptr_t>(handle); }

// The thread pseudo-handle always resolves to the caller's thread object; the process one resolves
// only once a provider is set, otherwise null.
std::shared_ptr<KernelObject> ResolvePseudo(uintptr_t value) {
  if (value == kCurrentThreadPseudo) return CurrentThreadObject();
  if (value == kCurrentProcessPseudo) {
    CurrentProcessObjectProvider provider = g_process_provider.load();
    if (provider) return provider();
  }
  return nullptr;
}

// A bad handle gives false here, with ERROR_INVALID_HANDLE left by LookupHandle.
bool IsCurrentProcessHandle(HANDLE handle) {
  if (Value(handle) == kCurrentProcessPseudo) return true;
  std::shared_ptr<KernelObject> object = LookupHandle(handle);
  return object && object->IsCurrentProcess();
}

BOOL Fail(DWORD error) {
  SetLastError(error);
  return FALSE;
}

}  // namespace

HANDLE InsertHandle(std::shared_ptr<KernelObject> object, DWORD access,
                    DWORD flags) {
  RunImportHook();
  Table& table = GetTable();
  std::lock_guard<std::mutex> guard(table.lock);
  // Values grow until they wrap, so a value closed a moment ago is not
  // handed out again soon and a stale close fails instead of closing a
  // stranger's handle.
  uintptr_t value = table.last;
  do {
    // Skips values still in use. With last at 8 and 12 taken, it tries 12, then 16. At
    // kLastHandleValue the next candidate wraps to 4.
    value = value >= kLastHandleValue ? 4 : value + 4;
  } while (table.slots.count(value));
  table.last = value;
  table.slots[value] = Slot{std::move(object), access, flags};
  return reinterpret_cast<HANDLE>(value);
}

HANDLE InsertHandleAt(uintptr_t value, std::shared_ptr<KernelObject> object,
                      DWORD access, DWORD flags) {
  // Checks the value before taking the lock: 0, 6 and 0x80000000 all give null.
  if (value == 0 || value % 4 != 0 || value > kLastHandleValue) return nullptr;
  Table& table = GetTable();
  std::lock_guard<std::mutex> guard(table.lock);
  // A value already in use is refused, not replaced, so an imported handle never displaces one
  // already open.
  if (table.slots.count(value)) return nullptr;
  table.slots[value] = Slot{std::move(object), access, flags};
  return reinterpret_cast<HANDLE>(value);
}

void SetHandleImportHook(HandleImportHook hook) { g_import_hook.store(hook); }

std::shared_ptr<KernelObject> LookupHandle(HANDLE handle) {
  RunImportHook();
  const uintptr_t value = Value(handle);
  if (value == kCurrentProcessPseudo || value == kCurrentThreadPseudo) {
    std::shared_ptr<KernelObject> object = ResolvePseudo(value);
    if (!object) SetLastError(ERROR_INVALID_HANDLE);
    return object;
  }
  Table& table = GetTable();
  {
    std::lock_guard<std::mutex> guard(table.lock);
    auto it = table.slots.find(value);
    // The shared_ptr is copied while the lock is held, so the caller keeps the object alive even
    // if another thread closes the handle right after.
    if (it != table.slots.end()) return it->second.object;
  }
  SetLastError(ERROR_INVALID_HANDLE);
  return nullptr;
}

std::shared_ptr<KernelObject> LookupHandleOfType(HANDLE handle,
                                                 ObjectType type) {
  std::shared_ptr<KernelObject> object = LookupHandle(handle);
  // A null object passes through with the error LookupHandle already set.
  if (object && object->type() != type) {
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  return object;
}

DWORD HandleAccess(HANDLE handle) {
  RunImportHook();  // inherited handles may be asked about first
  Table& table = GetTable();
  std::lock_guard<std::mutex> guard(table.lock);
  auto it = table.slots.find(Value(handle));
  // Pseudo-handles have no slot, so their access is 0.
  return it == table.slots.end() ? 0 : it->second.access;
}

BOOL CloseHandle(HANDLE handle) {
  RunImportHook();
  const uintptr_t value = Value(handle);
  if (value == kCurrentProcessPseudo || value == kCurrentThreadPseudo) {
    return TRUE;
  }
  std::shared_ptr<KernelObject> released;
  {
    Table& table = GetTable();
    std::lock_guard<std::mutex> guard(table.lock);
    auto it = table.slots.find(value);
    if (it == table.slots.end()) return Fail(ERROR_INVALID_HANDLE);
    // A protected handle fails the same way as an unknown one, and its slot stays.
    if (it->second.flags & HANDLE_FLAG_PROTECT_FROM_CLOSE) {
      return Fail(ERROR_INVALID_HANDLE);
    }
    released = std::move(it->second.object);
    table.slots.erase(it);
  }
  // The object may go away here; its destructor runs outside the table lock
  // because it can take other locks (the arena's).
  released.reset();
  return TRUE;
}

BOOL DuplicateHandle(HANDLE source_process, HANDLE source,
                     HANDLE target_process, HANDLE* target,
                     DWORD desired_access, BOOL inherit, DWORD options) {
  // Unknown option bits fail before any handle is looked up.
  if (options & ~(DUPLICATE_CLOSE_SOURCE | DUPLICATE_SAME_ACCESS)) {
    return Fail(ERROR_INVALID_PARAMETER);
  }
  // Without a target process the call only closes the source.
  if (!IsCurrentProcessHandle(source_process) ||
      (target_process && !IsCurrentProcessHandle(target_process))) {
    return DuplicateHandleAcrossProcesses(source_process, source,
                                          target_process, target,
                                          desired_access, inherit, options);
  }
  std::shared_ptr<KernelObject> object = LookupHandle(source);
  if (!object) return FALSE;
  // For a pseudo-handle source, HandleAccess finds no slot, so DUPLICATE_SAME_ACCESS gives the
  // copy 0.
  const DWORD access = (options & DUPLICATE_SAME_ACCESS)
                           ? HandleAccess(source)
                           : desired_access;
  // The object reference is already held, so closing the source cannot destroy the object before
  // it is inserted again; a protected source stays open, and that failure is ignored.
  if (options & DUPLICATE_CLOSE_SOURCE) CloseHandle(source);
  if (!target_process) return TRUE;
  if (!target) return Fail(ERROR_INVALID_PARAMETER);
  *target = InsertHandle(std::move(object), access,
                         inherit ? HANDLE_FLAG_INHERIT : 0);
  return TRUE;
}

BOOL GetHandleInformation(HANDLE handle, DWORD* flags) {
  RunImportHook();  // inherited handles may be asked about first
  Table& table = GetTable();
  std::lock_guard<std::mutex> guard(table.lock);
  auto it = table.slots.find(Value(handle));
  if (it == table.slots.end()) return Fail(ERROR_INVALID_HANDLE);
  // An unknown handle is reported before a null |flags|.
  if (!flags) return Fail(ERROR_INVALID_PARAMETER);
  *flags = it->second.flags;
  return TRUE;
}

BOOL SetHandleInformation(HANDLE handle, DWORD mask, DWORD flags) {
  RunImportHook();  // inherited handles may be asked about first
  Table& table = GetTable();
  std::lock_guard<std::mutex> guard(table.lock);
  auto it = table.slots.find(Value(handle));
  if (it == table.slots.end()) return Fail(ERROR_INVALID_HANDLE);
  const DWORD known = HANDLE_FLAG_INHERIT | HANDLE_FLAG_PROTECT_FROM_CLOSE;
  mask &= known;
  // Bits outside the two known flags are dropped from |mask|. For example, mask INHERIT|PROTECT
  // with flags PROTECT clears inherit and sets protect.
  it->second.flags = (it->second.flags & ~mask) | (flags & mask);
  return TRUE;
}

HANDLE GetCurrentProcess() {
  return reinterpret_cast<HANDLE>(kCurrentProcessPseudo);
}

HANDLE GetCurrentThread() {
  return reinterpret_cast<HANDLE>(kCurrentThreadPseudo);
}

DWORD GetCurrentProcessId() { return static_cast<DWORD>(getpid()); }

namespace {

thread_local DWORD t_thread_id = 0;

// A forked child's only thread has a new id; forget the cached one.
void ForgetThreadIdInChild() { t_thread_id = 0; }
// The atfork child handler clears the cache; without it, a forked child would report the parent
// thread's id.
[[maybe_unused]] const int g_atfork_registered =
    pthread_atfork(nullptr, nullptr, &ForgetThreadIdInChild);

}  // namespace

DWORD GetCurrentThreadId() {
  // 0 means no id is cached yet for this thread.
  if (!t_thread_id) t_thread_id = static_cast<DWORD>(gettid());
  return t_thread_id;
}

void SetCurrentProcessObjectProvider(CurrentProcessObjectProvider provider) {
  g_process_provider.store(provider);
}

// Does not run the import hook, and the order follows the map's iteration, which is unspecified.
std::vector<HANDLE> InheritableHandles() {
  Table& table = GetTable();
  std::lock_guard<std::mutex> guard(table.lock);
  std::vector<HANDLE> handles;
  for (const auto& [value, slot] : table.slots) {
    if (slot.flags & HANDLE_FLAG_INHERIT) {
      handles.push_back(reinterpret_cast<HANDLE>(value));
    }
  }
  return handles;
}

size_t OpenHandleCountForTesting() {
  Table& table = GetTable();
  std::lock_guard<std::mutex> guard(table.lock);
  return table.slots.size();
}

}  // namespace win32
