// Kernel objects that live in the arena cross into a child process as the
// text "<entry index>,<serial>". The child takes a reference to that entry
// only while it still holds the same object of the expected type.
#ifndef WIN32_MACHINE_ARENA_INHERITANCE_H_
#define WIN32_MACHINE_ARENA_INHERITANCE_H_

#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "win32/machine/handle_table.h"
#include "win32/machine/kernel_objects.h"

namespace win32 {

// The object of |type| that |payload| names, made as |Object| over the
// entry, or null when the entry is gone or reused. Closes |fd|: arena
// objects carry no descriptor.
template <typename Object>
std::shared_ptr<KernelObject> ImportArenaObject(int fd,
                                                const std::string& payload,
                                                kobj::EntryType type) {
  if (fd >= 0) close(fd);
  char* end = nullptr;
  const unsigned long index = strtoul(payload.c_str(), &end, 10);
  if (*end != ',' || index >= kobj::kEntryCount) return nullptr;
  const unsigned long serial = strtoul(end + 1, nullptr, 10);
  std::shared_ptr<kobj::Arena> arena = kobj::Arena::Current();
  if (!arena) return nullptr;
  kobj::Arena::Lock lock(*arena);
  kobj::Entry* entry = arena->entry(static_cast<uint32_t>(index));
  if (entry->type != type || entry->serial != serial ||
      !arena->AddRef(lock, static_cast<uint32_t>(index))) {
    return nullptr;
  }
  return std::make_shared<Object>(arena, static_cast<uint32_t>(index));
}

}  // namespace win32

#endif  // WIN32_MACHINE_ARENA_INHERITANCE_H_
