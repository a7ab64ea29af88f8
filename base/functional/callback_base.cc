#include "base/functional/callback_base.h"

#include <atomic>
#include <limits>
#include <mutex>
#include <new>
#include <utility>
#include <vector>

#include "base/check.h"
#include "base/functional/callback.h"

namespace base {

namespace {

void AddRef(BindState* state) {
  const int32_t before = state->ref_count.fetch_add(1);
  CHECK(before >= 1 && before != std::numeric_limits<int32_t>::max());
}

}  // namespace

bool BindState::DefaultQueryCancellation(const BindState*,
                                         CancellationQueryMode mode) {
  return mode != CancellationQueryMode::kIsCancelled;
}

Callback::Callback(const Callback& other) : state_(other.state_) {
  if (state_) AddRef(state_);
}

Callback& Callback::operator=(const Callback& other) {
  if (other.state_) AddRef(other.state_);
  Release(std::exchange(state_, other.state_));
  return *this;
}

Callback& Callback::operator=(Callback&& other) noexcept {
  if (this != &other)
    Release(std::exchange(state_, std::exchange(other.state_, nullptr)));
  return *this;
}

void Callback::Reset() { Release(Take()); }

bool Callback::IsCancelled() const {
  CHECK(state_);
  return state_->query_cancellation(state_,
                                    CancellationQueryMode::kIsCancelled);
}

bool Callback::MaybeValid() const {
  CHECK(state_);
  return state_->query_cancellation(state_, CancellationQueryMode::kMaybeValid);
}

void Callback::Release(BindState* state) {
  if (state == nullptr) return;
  // A count of one is this holder's own reference: nobody else can add one
  // any more, so the count drops to zero without a locked instruction. The
  // acquire load orders the destruction after every earlier holder's
  // release.
  if (state->ref_count.load(std::memory_order_acquire) == 1) {
    state->ref_count.store(0, std::memory_order_relaxed);
    BindState::Destroy(state);
    return;
  }
  if (state->ref_count.fetch_sub(1, std::memory_order_acq_rel) == 1)
    BindState::Destroy(state);
}

namespace internal {

namespace {

#if defined(__SANITIZE_ADDRESS__)
#define QUISK_RECYCLE_BIND_STATES 0
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define QUISK_RECYCLE_BIND_STATES 0
#endif
#endif
#ifndef QUISK_RECYCLE_BIND_STATES
// The address checker must see every freed state: no recycling there.
#define QUISK_RECYCLE_BIND_STATES 1
#endif

#if QUISK_RECYCLE_BIND_STATES
constexpr size_t kGranule = 16;
constexpr size_t kClassCount = kMaxRecycledBindStateSize / kGranule;
// A thread keeps up to this many freed blocks per size; past it, half of
// them go to the shared pool in one batch.
constexpr int32_t kLocalLimit = 64;
constexpr int32_t kBatchSize = kLocalLimit / 2;
// The shared pool keeps up to this many bytes of blocks per size: enough
// for a backlog of about a hundred thousand small tasks between a poster
// and a busy runner, whose blocks would otherwise all go through the
// allocator's cross-thread path (a lock shared with the poster per free).
constexpr size_t kPoolBytesPerClass = size_t{4} << 20;

size_t ClassOf(size_t size) { return (size + kGranule - 1) / kGranule - 1; }
size_t ClassSize(size_t size_class) { return (size_class + 1) * kGranule; }
size_t PoolBatchLimit(size_t size_class) {
  return kPoolBytesPerClass / (ClassSize(size_class) * kBatchSize);
}

// Blocks are passed around as arrays of pointers, never linked through
// their own memory: the thread that takes a block then writes it without
// first reading a line that another processor wrote last.
struct Batch {
  void* blocks[kBatchSize];
};

void FreeBlocks(void* const* blocks, int32_t count, size_t size_class) {
  for (int32_t i = 0; i < count; ++i)
    ::operator delete(blocks[i], ClassSize(size_class));
}

// Never destroyed: threads may free states while the process exits.
class SharedPool {
 public:
  static SharedPool& Get() {
    static SharedPool* const pool = new SharedPool();
    return *pool;
  }

  // False when full: the caller frees the blocks.
  bool Put(size_t size_class, const Batch& batch) {
    std::lock_guard<std::mutex> hold(lock_);
    std::vector<Batch>& batches = batches_[size_class];
    if (batches.size() == PoolBatchLimit(size_class)) return false;
    batches.push_back(batch);
    counts_[size_class].store(static_cast<int32_t>(batches.size()),
                              std::memory_order_relaxed);
    return true;
  }

  bool Take(size_t size_class, Batch* batch) {
    std::atomic<int32_t>& count = counts_[size_class];
    // An allocating thread that outruns the frees finds the pool empty
    // most of the time: no lock for that answer (a batch put meanwhile is
    // found next time).
    if (count.load(std::memory_order_relaxed) == 0) return false;
    std::lock_guard<std::mutex> hold(lock_);
    std::vector<Batch>& batches = batches_[size_class];
    if (batches.empty()) return false;
    *batch = batches.back();
    batches.pop_back();
    count.store(static_cast<int32_t>(batches.size()),
                std::memory_order_relaxed);
    return true;
  }

  size_t BlockCount(size_t size_class) {
    std::lock_guard<std::mutex> hold(lock_);
    return static_cast<size_t>(counts_[size_class].load()) * kBatchSize;
  }

 private:
  std::mutex lock_;
  // Mirrors the sizes of |batches_|, for the lock-free empty test.
  std::atomic<int32_t> counts_[kClassCount] = {};
  std::vector<Batch> batches_[kClassCount];
};

// Trivially destructible, so that frees after the thread's teardown can
// still read |torn_down|.
struct LocalCache {
  void* blocks[kClassCount][kLocalLimit];
  int32_t counts[kClassCount];
  bool torn_down;
};
thread_local LocalCache g_local_cache{};

// Frees the thread's blocks when it ends.
struct LocalCacheFlusher {
  LocalCacheFlusher() = default;
  ~LocalCacheFlusher() {
    LocalCache& cache = g_local_cache;
    cache.torn_down = true;
    for (size_t c = 0; c < kClassCount; ++c) {
      FreeBlocks(cache.blocks[c], cache.counts[c], c);
      cache.counts[c] = 0;
    }
  }
  void Touch() {}
};
thread_local LocalCacheFlusher g_local_cache_flusher;
#endif  // QUISK_RECYCLE_BIND_STATES

}  // namespace

void* AllocateBindState(size_t size) {
#if QUISK_RECYCLE_BIND_STATES
  if (size <= kMaxRecycledBindStateSize) {
    const size_t size_class = ClassOf(size);
    LocalCache& cache = g_local_cache;
    int32_t& count = cache.counts[size_class];
    if (count == 0 && !cache.torn_down) {
      Batch batch;
      if (SharedPool::Get().Take(size_class, &batch)) {
        g_local_cache_flusher.Touch();
        for (int32_t i = 0; i < kBatchSize; ++i)
          cache.blocks[size_class][i] = batch.blocks[i];
        count = kBatchSize;
      }
    }
    if (count > 0) return cache.blocks[size_class][--count];
    return ::operator new(ClassSize(size_class));
  }
#endif
  return ::operator new(size);
}

void FreeBindState(void* block, size_t size) {
#if QUISK_RECYCLE_BIND_STATES
  if (size <= kMaxRecycledBindStateSize) {
    const size_t size_class = ClassOf(size);
    LocalCache& cache = g_local_cache;
    if (cache.torn_down) {
      ::operator delete(block, ClassSize(size_class));
      return;
    }
    g_local_cache_flusher.Touch();
    int32_t& count = cache.counts[size_class];
    if (count == kLocalLimit) {
      // Pass the older half on in one batch.
      Batch batch;
      for (int32_t i = 0; i < kBatchSize; ++i)
        batch.blocks[i] = cache.blocks[size_class][i];
      for (int32_t i = kBatchSize; i < kLocalLimit; ++i)
        cache.blocks[size_class][i - kBatchSize] = cache.blocks[size_class][i];
      count -= kBatchSize;
      if (!SharedPool::Get().Put(size_class, batch))
        FreeBlocks(batch.blocks, kBatchSize, size_class);
    }
    cache.blocks[size_class][count++] = block;
    return;
  }
#endif
  ::operator delete(block, size);
}

size_t PooledBindStatesForTesting([[maybe_unused]] size_t size) {
#if QUISK_RECYCLE_BIND_STATES
  if (size <= kMaxRecycledBindStateSize)
    return SharedPool::Get().BlockCount(ClassOf(size));
#endif
  return 0;
}

void CheckRunnable(const BindState* state) {
  CHECK(state) << "Running a null callback";
}

ScopedStateRelease::ScopedStateRelease(BindState* state) : state_(state) {
  CheckRunnable(state);
}

ScopedStateRelease::~ScopedStateRelease() { Callback::Release(state_); }

}  // namespace internal
}  // namespace base
