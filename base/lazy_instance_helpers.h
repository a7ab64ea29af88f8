// Helpers for process-wide objects built on first use by exactly one
// thread. The state is one atomic word: 0 before creation, 1 while one
// thread creates the object, and the object's address once published.
//
//   std::atomic<uintptr_t> g_state;
//   Widget* GetWidget() {
//     return GetOrCreateLazyPointer<Widget>(
//         g_state, [] { return new Widget; }, nullptr, nullptr);
//   }
#ifndef BASE_LAZY_INSTANCE_HELPERS_H_
#define BASE_LAZY_INSTANCE_HELPERS_H_

#include <atomic>
#include <cstdint>

namespace base {

inline constexpr uintptr_t kLazyInstanceStateCreating = 1;

// True when the caller won the right to create the object and must call
// CompleteLazyInstance. False when the object is published; if another
// thread was creating it, that is after waiting for it.
bool NeedsLazyInstance(std::atomic<uintptr_t>& state);

// Publishes |new_instance| (null lets a later caller try again) and, for a
// non-null object with a |destructor|, registers
// |destructor|(|destructor_argument|) with the at-exit manager.
void CompleteLazyInstance(std::atomic<uintptr_t>& state, void* new_instance,
                          void (*destructor)(void*), void* destructor_argument);

// The published object, creating it with |creator| when needed.
template <typename T, typename Creator>
T* GetOrCreateLazyPointer(std::atomic<uintptr_t>& state, Creator&& creator,
                          void (*destructor)(void*),
                          void* destructor_argument) {
  const uintptr_t value = state.load(std::memory_order_acquire);
  if (value != 0 && value != kLazyInstanceStateCreating) {
    return reinterpret_cast<T*>(value);
  }
  if (NeedsLazyInstance(state)) {
    T* instance = creator();
    CompleteLazyInstance(state, instance, destructor, destructor_argument);
    return instance;
  }
  return reinterpret_cast<T*>(state.load(std::memory_order_acquire));
}

}  // namespace base

#endif  // BASE_LAZY_INSTANCE_HELPERS_H_
