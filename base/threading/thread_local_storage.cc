#include "base/threading/thread_local_storage.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <numeric>

#include "base/check.h"
#include "base/debug/allocation_sampler_mute_scope.h"
#include "base/synchronization/lock.h"
#include "win32/kernel32/last_error.h"
#include "win32/kernel32/tls.h"

namespace base {

namespace {

using TLSDestructorFunc = ThreadLocalStorage::TLSDestructorFunc;
constexpr size_t kSlotCount = ThreadLocalStorage::kThreadLocalStorageSize;

// The platform TLS value of a thread: the address of its slot vector with
// the vector's state in the two low bits.
enum class VectorState : uintptr_t {
  kUninitialized = 0,  // value 0: no vector yet
  kDestroying = 1,     // stack copy of the vector, during the exit passes
  kDestroyed = 2,      // exactly 2: the thread's slots are gone
  kActive = 3,         // the vector (or its stack copy while it is made)
};
constexpr uintptr_t kStateMask = 3;

struct SlotInfo {
  bool in_use;
  TLSDestructorFunc destructor;
  uint32_t version;
};

struct VectorEntry {
  void* data;
  uint32_t version;
};
static_assert(alignof(VectorEntry) > kStateMask);
static_assert(sizeof(VectorEntry) * kSlotCount == 4096);

constexpr win32::DWORD kNoIndex = win32::TLS_OUT_OF_INDEXES;
std::atomic<win32::DWORD> g_tls_index{kNoIndex};

// Guarded by GetRegistryLock().
SlotInfo g_registry[kSlotCount];
size_t g_last_handed_out = kSlotCount - 1;
uint32_t g_version_counter = 0;

Lock& GetRegistryLock() {
  static Lock lock;
  return lock;
}

// TlsGetValue resets the thread's last error; the caller's error survives.
uintptr_t ReadValue(win32::DWORD index) {
  const win32::DWORD saved = win32::GetLastError();
  void* value = win32::TlsGetValue(index);
  win32::SetLastError(saved);
  return reinterpret_cast<uintptr_t>(value);
}

void WriteValue(win32::DWORD index, const VectorEntry* vector,
                VectorState state) {
  const uintptr_t value = reinterpret_cast<uintptr_t>(vector) |
                          static_cast<uintptr_t>(state);
  CHECK(win32::TlsSetValue(index, reinterpret_cast<void*>(value)));
}

// The current thread's raw TLS value; 0 while no index exists.
uintptr_t CurrentValue() {
  const win32::DWORD index = g_tls_index.load(std::memory_order_acquire);
  return index == kNoIndex ? 0 : ReadValue(index);
}

VectorEntry* VectorOf(uintptr_t value) {
  return reinterpret_cast<VectorEntry*>(value & ~kStateMask);
}

bool IsActive(uintptr_t value) {
  return (value & kStateMask) == static_cast<uintptr_t>(VectorState::kActive);
}

// A thread without a vector has a value of 3 or less.
bool HasVector(uintptr_t value) { return value > kStateMask; }

void ThreadLocalStorageTlsCallback(void* /*module*/, win32::DWORD reason,
                                   void* /*reserved*/) {
  if (reason == win32::DLL_THREAD_DETACH ||
      reason == win32::DLL_PROCESS_DETACH) {
    ThreadLocalStorage::OnThreadExit();
  }
}

// Runs each live value's destructor once, most recently registered slots
// first; returns whether any destructor ran.
bool RunDestructorPass(VectorEntry* vector) {
  SlotInfo registry[kSlotCount];
  {
    AutoLock lock(GetRegistryLock());
    std::memcpy(registry, g_registry, sizeof(registry));
  }
  size_t order[kSlotCount];
  std::iota(order, order + kSlotCount, size_t{0});
  std::stable_sort(order, order + kSlotCount, [&](size_t a, size_t b) {
    return registry[a].version > registry[b].version;
  });
  bool called = false;
  for (size_t slot : order) {
    void* data = vector[slot].data;
    const SlotInfo& info = registry[slot];
    if (!data || !info.in_use || info.version != vector[slot].version ||
        !info.destructor) {
      continue;
    }
    vector[slot].data = nullptr;
    info.destructor(data);
    called = true;
  }
  return called;
}

}  // namespace

// static
bool ThreadLocalStorage::IsBeingDestroyed() {
  const uintptr_t value = CurrentValue();
  return value == static_cast<uintptr_t>(VectorState::kDestroyed) ||
         (HasVector(value) && (value & kStateMask) ==
                                  static_cast<uintptr_t>(
                                      VectorState::kDestroying));
}

// static
void ThreadLocalStorage::CreateThreadSlotArray() {
  win32::DWORD index = g_tls_index.load(std::memory_order_acquire);
  if (index == kNoIndex) {
    const win32::DWORD new_index = win32::TlsAlloc();
    CHECK_NE(new_index, kNoIndex);
    win32::RegisterTlsCallback(&ThreadLocalStorageTlsCallback);
    if (g_tls_index.compare_exchange_strong(index, new_index,
                                            std::memory_order_acq_rel)) {
      index = new_index;
    } else {
      win32::TlsFree(new_index);  // another thread published first
    }
  }
  // Active, destroying or destroyed: the thread never gets a second vector.
  CHECK_EQ(ReadValue(index) & kStateMask, 0u);

  // The heap allocation below may itself reach for thread-local storage;
  // it finds this stack vector meanwhile.
  VectorEntry stack_vector[kSlotCount] = {};
  WriteValue(index, stack_vector, VectorState::kActive);
  auto* heap_vector = new VectorEntry[kSlotCount];
  std::memcpy(heap_vector, stack_vector, sizeof(stack_vector));
  WriteValue(index, heap_vector, VectorState::kActive);
}

// static
void ThreadLocalStorage::OnThreadExit() {
  const win32::DWORD index = g_tls_index.load(std::memory_order_acquire);
  if (index == kNoIndex) return;
  const uintptr_t value = ReadValue(index);
  if (!HasVector(value) || !IsActive(value)) return;

  // Values that destructors store land in the stack copy and are seen by
  // the next pass.
  VectorEntry* heap_vector = VectorOf(value);
  VectorEntry stack_vector[kSlotCount];
  std::memcpy(stack_vector, heap_vector, sizeof(stack_vector));
  WriteValue(index, stack_vector, VectorState::kDestroying);
  delete[] heap_vector;

  for (size_t pass = 1;; ++pass) {
    const bool called = RunDestructorPass(stack_vector);
    CHECK_LE(pass, kMaxDestructorPasses)
        << "thread-local destructors keep storing values";
    if (!called) break;
  }
  WriteValue(index, nullptr, VectorState::kDestroyed);
}

TlsSlot::TlsSlot(ThreadLocalStorage::TLSDestructorFunc destructor) {
  Initialize(destructor);
}

void TlsSlot::Initialize(ThreadLocalStorage::TLSDestructorFunc destructor) {
  debug::AllocationSamplerMuteScope mute;
  if (!IsActive(CurrentValue())) ThreadLocalStorage::CreateThreadSlotArray();

  AutoLock lock(GetRegistryLock());
  for (size_t i = 1; i <= kSlotCount; ++i) {
    const size_t slot = (g_last_handed_out + i) % kSlotCount;
    SlotInfo& info = g_registry[slot];
    if (info.in_use) continue;
    info.in_use = true;
    info.destructor = destructor;
    info.version = ++g_version_counter;
    g_last_handed_out = slot;
    index_ = static_cast<int>(slot);
    version_ = info.version;
    return;
  }
  CHECK(false) << "no free thread-local storage slot";
}

void* TlsSlot::Get() const {
  const uintptr_t value = CurrentValue();
  if (!HasVector(value)) return nullptr;
  CHECK_LT(static_cast<unsigned>(index_), kSlotCount);
  const VectorEntry& entry = VectorOf(value)[index_];
  return entry.version == version_ ? entry.data : nullptr;
}

void TlsSlot::Set(void* value) {
  CHECK_LT(static_cast<unsigned>(index_), kSlotCount);
  uintptr_t tls_value = CurrentValue();
  if (!HasVector(tls_value)) {
    if (!value) return;
    ThreadLocalStorage::CreateThreadSlotArray();
    tls_value = CurrentValue();
  }
  VectorOf(tls_value)[index_] = {value, version_};
}

}  // namespace base
