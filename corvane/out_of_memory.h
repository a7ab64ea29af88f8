// The allocator's out-of-memory services and its registry of thread stacks.
#ifndef CORVANE_OUT_OF_MEMORY_H_
#define CORVANE_OUT_OF_MEMORY_H_

#include <cstddef>

namespace corvane {

// Releases the emergency address-space reservation; returns whether there
// was one. This program never makes it.
bool ReleaseReservedAddressSpace();

// Calls the registered out-of-memory hook, if any (none is registered).
void CallOutOfMemoryHook(size_t failed_size);

// Terminates, with exit code 39, the process registered to be killed when
// commit memory runs out; none ever is.
void TerminateRegisteredProcess();

class ThreadStackRegistry {
 public:
  // Adds the current thread (its id and frame address) to the registry.
  static void AddCurrentThread();
  static void RemoveCurrentThread();
  // Number of registered threads, for tests.
  static size_t CountForTesting();
};

}  // namespace corvane

#endif  // CORVANE_OUT_OF_MEMORY_H_
