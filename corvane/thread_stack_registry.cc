/*
 * Keeps one process-wide array of thread id and stack top pairs, sorted by id and guarded by a
 * spinning mutex. Each thread registers and unregisters itself through the static calls, which
 * pass its own id. Add and Remove find the slot by binary search and shift the tail to keep the
 * order. The array grows from the allocator's internal root.
 */
#include "corvane/thread_stack_registry.h"

#include <cstring>
#include <new>

#include "corvane/out_of_memory.h"
#include "corvane/root.h"
#include "win32/kernel32/handles.h"

namespace corvane {

namespace {

constexpr size_t kMaxEntries = (size_t{1} << 60) - 1;

}  // namespace

ThreadStackRegistry& ThreadStackRegistry::Get() {
  alignas(ThreadStackRegistry) static unsigned char
      storage[sizeof(ThreadStackRegistry)];
  // Placement new into static storage means no destructor ever runs, so the registry outlives
  // static teardown; the static local is initialized once even when first callers race.
  static ThreadStackRegistry* registry = new (storage) ThreadStackRegistry;
  return *registry;
}

__attribute__((noinline)) void ThreadStackRegistry::AddCurrentThread() {
  // The frame of this call lies just below the thread's start routine. The
  // frame address, not a local's: a sanitizer may move locals off the stack.
  const auto top = reinterpret_cast<uintptr_t>(__builtin_frame_address(0));
  Get().Add(win32::GetCurrentThreadId(), top);
}

void ThreadStackRegistry::RemoveCurrentThread() {
  Get().Remove(win32::GetCurrentThreadId());
}

// Returns the first index whose id is not below thread_id, or size_ when every id is smaller;
// callers then test that slot for an exact match.
size_t ThreadStackRegistry::LowerBound(uint32_t thread_id) const {
  size_t low = 0;
  size_t high = size_;
  while (low < high) {
    const size_t middle = low + (high - low) / 2;
    if (begin_[middle].thread_id < thread_id) {
      low = middle + 1;
    } else {
      high = middle;
    }
  }
  return low;
}

void ThreadStackRegistry::Add(uint32_t thread_id, uintptr_t stack_top) {
  ScopedGuard guard(lock_);
  const size_t at = LowerBound(thread_id);
  // A repeated id keeps its first stack top.
  if (at < size_ && begin_[at].thread_id == thread_id) return;
  if (size_ < capacity_) {
    memmove(begin_ + at + 1, begin_ + at, (size_ - at) * sizeof(Entry));
  } else {
    if (size_ >= kMaxEntries) ImmediateCrash();
    // From capacity 0 doubling gives 0, so size_ + 1 lifts it to 1; capacities then run 1, 2, 4,
    // 8.
    size_t grown = 2 * capacity_;
    if (grown < size_ + 1) grown = size_ + 1;
    if (grown > kMaxEntries) grown = kMaxEntries;
    CorvaneRoot* internal = GetInternalAllocatorRoot();
    auto* fresh = static_cast<Entry*>(internal->Alloc(grown * sizeof(Entry)));
    // Copying around a gap at index at places the new entry in order without a second shift.
    if (at) memcpy(fresh, begin_, at * sizeof(Entry));
    if (size_ > at) {
      memcpy(fresh + at + 1, begin_ + at, (size_ - at) * sizeof(Entry));
    }
    CorvaneRoot::Free(internal, begin_);
    begin_ = fresh;
    capacity_ = grown;
  }
  begin_[at] = {thread_id, stack_top};
  ++size_;
}

void ThreadStackRegistry::Remove(uint32_t thread_id) {
  ScopedGuard guard(lock_);
  const size_t at = LowerBound(thread_id);
  if (at == size_ || begin_[at].thread_id != thread_id) return;
  memmove(begin_ + at, begin_ + at + 1, (size_ - at - 1) * sizeof(Entry));
  --size_;
}

size_t ThreadStackRegistry::CopyEntries(Entry* out, size_t capacity) {
  ScopedGuard guard(lock_);
  for (size_t i = 0; i < size_ && i < capacity; ++i) out[i] = begin_[i];
  // Returns the full count even past capacity, so a caller can see that its copy was cut short.
  return size_;
}

}  // namespace corvane
