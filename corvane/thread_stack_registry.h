// The stacks of the threads that the program's thread library started: one
// entry per thread, its id and the top of its stack as seen at its start,
// kept sorted by id. The storage comes from the allocator's internal root.
#ifndef CORVANE_THREAD_STACK_REGISTRY_H_
#define CORVANE_THREAD_STACK_REGISTRY_H_

#include <cstddef>
#include <cstdint>

#include "corvane/spinning_mutex.h"

namespace corvane {

class ThreadStackRegistry {
 public:
  struct Entry {
    uint32_t thread_id;
    uintptr_t stack_top;
  };

  static ThreadStackRegistry& Get();

  // Registers the calling thread with the address of a local of this call
  // as its stack top; a thread already present keeps its first entry.
  static void AddCurrentThread();
  static void RemoveCurrentThread();

  // Copies up to |capacity| entries in id order; returns how many exist.
  size_t CopyEntries(Entry* out, size_t capacity);

  // Inserts an entry for |thread_id| unless one exists (the operations
  // above, with the id given; for tests).
  void Add(uint32_t thread_id, uintptr_t stack_top);
  void Remove(uint32_t thread_id);

 private:
  size_t LowerBound(uint32_t thread_id) const;

  SpinningMutex lock_;
  Entry* begin_ = nullptr;
  size_t size_ = 0;
  size_t capacity_ = 0;
};

}  // namespace corvane

#endif  // CORVANE_THREAD_STACK_REGISTRY_H_
