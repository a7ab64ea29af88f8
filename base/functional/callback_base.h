// The shared, reference-counted bound state behind every callback, and the
// untyped holder that points at it. Typed callbacks (callback.h) and binding
// (bind.h) build on these; nothing here is a template.
#ifndef BASE_FUNCTIONAL_CALLBACK_BASE_H_
#define BASE_FUNCTIONAL_CALLBACK_BASE_H_

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace base {

// What a cancellation query asks.
enum class CancellationQueryMode : int32_t {
  kIsCancelled = 0,
  kMaybeValid = 1,
};

// The heap object shared by all copies of one callback. The binding derives
// from it to add the functor and the bound arguments, which the state owns.
struct BindState {
  // Type-erased; each callback type casts it back to its own signature
  // R(BindState*, Args&&...).
  using InvokeFunction = void (*)();
  // Destroys the functor and bound arguments and frees the state.
  using DestroyFunction = void (*)(BindState*);
  using QueryCancellationFunction = bool (*)(const BindState*,
                                             CancellationQueryMode);

  // The default query: never cancelled, always possibly valid.
  static bool DefaultQueryCancellation(const BindState* state,
                                       CancellationQueryMode mode);
  // Runs the destroy function, for callers that dropped the last reference
  // themselves.
  static void Destroy(BindState* state) { state->destroy(state); }

  BindState(
      InvokeFunction invoke_function, DestroyFunction destroy_function,
      QueryCancellationFunction query_function = &DefaultQueryCancellation)
      : invoke(invoke_function), destroy(destroy_function),
        query_cancellation(query_function) {}
  BindState(const BindState&) = delete;
  BindState& operator=(const BindState&) = delete;

  // Number of callbacks pointing here; 1 when built.
  std::atomic<int32_t> ref_count{1};
  const InvokeFunction invoke;
  const DestroyFunction destroy;
  const QueryCancellationFunction query_cancellation;

 protected:
  ~BindState() = default;
};

// The untyped holder: one pointer to a BindState, or null. A holder belongs
// to one thread at a time; the state may be released on any thread.
class Callback {
 public:
  bool is_null() const { return state_ == nullptr; }
  explicit operator bool() const { return state_ != nullptr; }

  // Empties the holder first, then drops its reference.
  void Reset();

  // Whether running would do nothing because its target is gone (a method
  // bound to an invalidated weak pointer). The callback must not be null.
  bool IsCancelled() const;
  // False only when the callback is known to be cancelled for good.
  bool MaybeValid() const;

  BindState* state_for_testing() const { return state_; }

  // Asks the processor to bring the bound state into the cache: for a
  // queue of callbacks that another thread filled, ahead of running them.
  void PrefetchState() const {
    if (state_ != nullptr) __builtin_prefetch(state_);
  }

  // Drops one reference to |state| (null is ignored); destroys it on the
  // last one.
  static void Release(BindState* state);

 protected:
  Callback() = default;
  // Takes over the reference of a new state.
  explicit Callback(BindState* state) : state_(state) {}
  // Adds a reference; stops the process when the state is already being
  // destroyed or the count would overflow.
  Callback(const Callback& other);
  Callback& operator=(const Callback& other);
  // Inline, like the destructor's null test: every task is moved and
  // destroyed several times on its way, mostly as an emptied holder.
  Callback(Callback&& other) noexcept : state_(other.state_) {
    other.state_ = nullptr;
  }
  // Releases the state held before.
  Callback& operator=(Callback&& other) noexcept;
  ~Callback() {
    if (state_ != nullptr) Release(state_);
  }

  // Empties the holder and hands its reference to the caller.
  BindState* Take() {
    BindState* state = state_;
    state_ = nullptr;
    return state;
  }
  BindState* state() const { return state_; }

 private:
  BindState* state_ = nullptr;
};

namespace internal {

// Storage for bound states of up to kMaxRecycledBindStateSize bytes (larger
// sizes go to the allocator). A state is usually built on the thread that
// posts a task and freed on the thread that ran it; the allocator would
// hand each freed block back to the poster's arena under a lock and grow
// that arena for the next ones. Freed blocks are kept instead in a small
// cache of the freeing thread, which passes them in batches to a shared
// pool that allocating threads take batches from. Blocks are 16-byte
// aligned; the pool holds a bounded number, the rest is freed.
inline constexpr size_t kMaxRecycledBindStateSize = 128;
void* AllocateBindState(size_t size);
void FreeBindState(void* block, size_t size);
// Blocks now held by the shared pool for |size|, for tests.
size_t PooledBindStatesForTesting(size_t size);

}  // namespace internal
}  // namespace base

#endif  // BASE_FUNCTIONAL_CALLBACK_BASE_H_
