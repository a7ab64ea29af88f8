/*
 * Keeps TLS values in a per-thread ThreadBlock reached through a thread_local pointer. Slot use,
 * the set of live blocks and the callback list live in one mutex-guarded Globals. A block is made
 * on a thread's first TlsSetValue or AtCurrentThreadExit and is tied to a pthread key whose
 * destructor, OnThreadExit, does the following in order: runs the callbacks with
 * DLL_THREAD_DETACH, drops and deletes the block, then runs the at-exit functions. TlsAlloc and
 * TlsFree clear the slot in every live block. The first registered callback also installs an
 * atexit handler for DLL_PROCESS_DETACH.
 */
#include "win32/kernel32/tls.h"

#include <pthread.h>

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <set>
#include <utility>
#include <vector>

#include "win32/errors.h"
#include "win32/kernel32/last_error.h"

namespace win32 {

namespace {

struct ThreadBlock {
  // Atomic because TlsAlloc and TlsFree on other threads store null here while the owning thread
  // reads and writes without the lock.
  std::atomic<void*> values[kTlsIndexCount] = {};
  std::vector<std::pair<void (*)(void*), void*>> at_exit;
};

struct Globals {
  std::mutex lock;
  bool in_use[kTlsIndexCount] = {};
  std::set<ThreadBlock*> blocks;
  std::vector<PIMAGE_TLS_CALLBACK> callbacks;
  pthread_key_t exit_key;
};

void OnThreadExit(void* block);

Globals& GetGlobals() {
  // Never freed, so it stays usable from pthread key destructors and from the atexit handler at
  // process exit.
  static Globals* globals = [] {
    auto* g = new Globals;
    pthread_key_create(&g->exit_key, &OnThreadExit);
    return g;
  }();
  return *globals;
}

// Plain pointer, so it stays readable while the thread's destructors run
// (the pthread key's own value is already cleared by then).
thread_local ThreadBlock* t_block = nullptr;

ThreadBlock* EnsureBlock() {
  if (!t_block) {
    Globals& g = GetGlobals();
    auto* block = new ThreadBlock;
    {
      std::lock_guard<std::mutex> guard(g.lock);
      g.blocks.insert(block);
    }
    t_block = block;
    // Setting the key is what makes the host call OnThreadExit for this thread; a thread that
    // never gets a block gets no callbacks.
    pthread_setspecific(g.exit_key, block);
  }
  return t_block;
}

// Copied under the lock so the callbacks run without it; a callback that called TlsAlloc would
// otherwise deadlock on the non-recursive mutex.
std::vector<PIMAGE_TLS_CALLBACK> Callbacks() {
  Globals& g = GetGlobals();
  std::lock_guard<std::mutex> guard(g.lock);
  return g.callbacks;
}

void OnThreadExit(void* pointer) {
  auto* block = static_cast<ThreadBlock*>(pointer);
  // The block still exists here, so the callbacks can still read this thread's values.
  for (PIMAGE_TLS_CALLBACK callback : Callbacks()) {
    callback(nullptr, DLL_THREAD_DETACH, nullptr);
  }
  std::vector<std::pair<void (*)(void*), void*>> at_exit =
      std::move(block->at_exit);
  {
    Globals& g = GetGlobals();
    std::lock_guard<std::mutex> guard(g.lock);
    g.blocks.erase(block);
  }
  // Cleared before the delete, so a TlsGetValue from an at-exit function reads null and not freed
  // memory.
  if (t_block == block) t_block = nullptr;
  delete block;
  for (auto& [function, argument] : at_exit) function(argument);
}

void OnProcessExit() {
  for (PIMAGE_TLS_CALLBACK callback : Callbacks()) {
    callback(nullptr, DLL_PROCESS_DETACH, nullptr);
  }
}

}  // namespace

DWORD TlsAlloc() {
  Globals& g = GetGlobals();
  std::lock_guard<std::mutex> guard(g.lock);
  for (DWORD i = 0; i < kTlsIndexCount; ++i) {
    if (g.in_use[i]) continue;
    g.in_use[i] = true;
    // A reused index reads null on every thread, even where a value was stored before it was
    // freed.
    for (ThreadBlock* block : g.blocks) block->values[i].store(nullptr);
    return i;
  }
  SetLastError(ERROR_NO_MORE_ITEMS);
  return TLS_OUT_OF_INDEXES;
}

BOOL TlsFree(DWORD index) {
  Globals& g = GetGlobals();
  std::lock_guard<std::mutex> guard(g.lock);
  if (index >= kTlsIndexCount || !g.in_use[index]) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  g.in_use[index] = false;
  for (ThreadBlock* block : g.blocks) block->values[index].store(nullptr);
  return TRUE;
}

LPVOID TlsGetValue(DWORD index) {
  if (index >= kTlsIndexCount) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  SetLastError(ERROR_SUCCESS);
  // A thread with no block has stored nothing, so it reads null.
  return t_block ? t_block->values[index].load(std::memory_order_relaxed)
                 : nullptr;
}

BOOL TlsSetValue(DWORD index, LPVOID value) {
  if (index >= kTlsIndexCount) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  EnsureBlock()->values[index].store(value, std::memory_order_relaxed);
  return TRUE;
}

void RegisterTlsCallback(PIMAGE_TLS_CALLBACK callback) {
  Globals& g = GetGlobals();
  bool first;
  {
    std::lock_guard<std::mutex> guard(g.lock);
    for (PIMAGE_TLS_CALLBACK existing : g.callbacks) {
      if (existing == callback) return;
    }
    first = g.callbacks.empty();
    g.callbacks.push_back(callback);
  }
  // Called outside the lock, and only once: when the first callback is registered.
  if (first) atexit(&OnProcessExit);
}

void AtCurrentThreadExit(void (*function)(void*), void* argument) {
  EnsureBlock()->at_exit.emplace_back(function, argument);
}

}  // namespace win32
