// How handles cross into a child process. Each kind of object that can be
// inherited (processes, mutexes) registers a codec: in the parent it names the
// host descriptor the object rides on (kept open across exec) and a short text
// payload; in the child it rebuilds the object from them. The launcher gives
// the child the standard handles through the descriptors, and the inherited
// handles at their parent's handle values.
#ifndef WIN32_MACHINE_HANDLE_INHERITANCE_H_
#define WIN32_MACHINE_HANDLE_INHERITANCE_H_

#include <stddef.h>

#include <memory>
#include <string>
#include <vector>

#include "win32/machine/handle_table.h"
#include "win32/types.h"

namespace win32 {

struct InheritanceCodec {
  // Parent side: |*fd| is the descriptor to carry (-1 for none; the codec
  // keeps owning it) and |*payload| a text without ';' or '='. False when
  // this object cannot cross.
  bool (*export_object)(KernelObject& object, int* fd, std::string* payload);
  // Child side: the object again; |fd| (owned, or -1) is the descriptor
  // carried. Null when it cannot be rebuilt.
  std::shared_ptr<KernelObject> (*import_object)(int fd,
                                                 const std::string& payload);
};

void RegisterInheritanceCodec(ObjectType type, InheritanceCodec codec);

// The environment setting that lists a child's inherited handles.
inline constexpr char kInheritedHandlesVariable[] = "WIN32_INHERITED_HANDLES";

// Parent side, for the launcher: one handle ready to cross.
struct ExportedHandle {
  uintptr_t value = 0;  // the handle value (0 for a standard handle only)
  ObjectType type = ObjectType::kOther;
  int fd = -1;  // the parent's descriptor, or -1
  std::string payload;
};

// Exports |handle|; false when it is not a handle or cannot cross.
bool ExportHandle(HANDLE handle, ExportedHandle* exported);

// Rebuilds an object another process exported (|fd| owned, or -1) and
// adds a handle for it; null when the type has no codec or the object
// cannot be rebuilt (|fd| is closed then).
HANDLE ImportHandle(ObjectType type, int fd, const std::string& payload,
                    DWORD access);

// Whether unnamed events live in the machine's arena (so they can cross to
// other processes) even when not made inheritable; set once a process
// accepts handles from others.
void SetUnnamedEventsShareable(bool shareable);
bool UnnamedEventsShareable();

// The setting's value for handles whose descriptors the child finds at
// |child_fds| (same order; -1 for none).
std::string EncodeInheritedHandles(const std::vector<ExportedHandle>& handles,
                                   const std::vector<int>& child_fds);

// Child side: rebuilds the handles the parent listed (once per process).
void ImportInheritedHandles();

// Launcher, in the child between fork and exec: puts the standard
// descriptors |std_fds| at 0 to 2 (-1 keeps the parent's) and the
// |inherited_count| descriptors of |inherited| at 3, 4, ... in order (the
// numbers EncodeInheritedHandles was given). The launcher's own descriptors
// |own| move above those slots (|own| then holds their new numbers) and stay
// close-on-exec; so does every other descriptor from the first slot after
// the inherited ones on. A source may sit in any slot. Async-signal-safe and
// free of allocation: |scratch| has room for |inherited_count| descriptors.
// Returns 0, or the error number; on failure every number in |own| is still
// open.
int PlaceChildDescriptors(const int std_fds[3], const int* inherited,
                          size_t inherited_count, int* scratch, int* own,
                          size_t own_count);

// Launcher, in the child right after PlaceChildDescriptors: closes every
// descriptor from |first| on but the |keep_count| numbers of |keep|. A child
// held at its start stays between fork and exec for as long as it is
// suspended, and until then close-on-exec has not acted: whatever it still
// held of the parent's would keep a sibling's go-ahead pipe open or a lock
// held for that long. Async-signal-safe and free of allocation; where the
// kernel refuses to close ranges, CloseDescriptorsByListing does. Returns 0,
// or the error number.
int CloseDescriptorsFrom(int first, const int* keep, size_t keep_count);
// The same one descriptor at a time, as /proc/self/fd lists them (without
// /proc, every number below the descriptor limit).
int CloseDescriptorsByListing(int first, const int* keep, size_t keep_count);

// Marks every descriptor from |first| on close-on-exec in one call; where
// the kernel refuses that, SetCloseOnExecByListing does. Async-signal-safe.
// Returns 0, or the error number.
int SetCloseOnExecFrom(int first);
// The same one descriptor at a time, as /proc/self/fd lists them (without
// /proc, every number below the descriptor limit).
int SetCloseOnExecByListing(int first);

}  // namespace win32

#endif  // WIN32_MACHINE_HANDLE_INHERITANCE_H_
