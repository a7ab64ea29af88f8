#include "base/win/scoped_handle_verifier.h"

#include <atomic>
#include <memory>
#include <optional>

#include "base/check.h"
#include "base/synchronization/lock.h"
#include "win32/kernel32/handles.h"
#include "win32/kernel32/module.h"

namespace base::win {

namespace {

using GetHandleVerifierFunction = ScopedHandleVerifier* (*)();

std::atomic<ScopedHandleVerifier*> g_active_verifier{nullptr};

// Set while the verifier itself closes a handle, so that a close hook on the
// same thread does not report that close.
thread_local bool t_closing = false;

// Shared by every verifier of this module; never freed.
Lock& GetLock() {
  static Lock* lock = new Lock();
  return *lock;
}

// Keeps |pointer|'s target alive in a crash dump.
void Alias(const void* pointer) {
  asm volatile("" : : "r"(pointer) : "memory");
}

// Stops the process with the verifier's creation stack, the offending
// entry's stack and the error code in locals that a dump keeps. Nothing is
// logged.
[[noreturn]] [[gnu::noinline]] void ReportErrorOnScopedHandleOperation(
    const base::debug::StackTrace& creation_stack,
    const base::debug::StackTrace* handle_stack, HandleOperation operation) {
  base::debug::StackTrace creation_copy = creation_stack;
  std::optional<base::debug::StackTrace> handle_copy;
  if (handle_stack) handle_copy.emplace(*handle_stack);
  volatile HandleOperation error = operation;
  Alias(&creation_copy);
  Alias(&handle_copy);
  Alias(const_cast<HandleOperation*>(&error));
  ImmediateCrash();
}

// Stores a verifier of this module unless another thread stored one first.
void CreateVerifier(bool enabled) {
  AutoLock lock(GetLock());
  if (g_active_verifier.load(std::memory_order_relaxed)) return;
  g_active_verifier.store(new ScopedHandleVerifier(enabled),
                          std::memory_order_release);
}

void InstallVerifier() {
  auto main_module_function =
      reinterpret_cast<GetHandleVerifierFunction>(win32::GetProcAddress(
          win32::GetModuleHandleW(nullptr), "GetHandleVerifier"));
  if (!main_module_function) {
    // The executable tracks nothing for this module.
    CreateVerifier(false);
    return;
  }
  if (main_module_function == &GetHandleVerifier) {
    // This module is the main executable.
    CreateVerifier(true);
    return;
  }
  ScopedHandleVerifier* main_module_verifier = main_module_function();
  if (!main_module_verifier) {
    CreateVerifier(false);
    return;
  }
  AutoLock lock(GetLock());
  if (!g_active_verifier.load(std::memory_order_relaxed)) {
    g_active_verifier.store(main_module_verifier, std::memory_order_release);
  }
}

// The executable exports the function by name, as the platform's export
// table would.
[[maybe_unused]] const bool g_exported = [] {
  win32::AddExecutableExports(
      {{"GetHandleVerifier", 0, win32::ExportedFunction(&GetHandleVerifier)}});
  return true;
}();

}  // namespace

ScopedHandleVerifier::ScopedHandleVerifier(bool enabled) : enabled_(enabled) {
  handles_.max_load_factor(1.0f);
}

ScopedHandleVerifier::~ScopedHandleVerifier() {
  for (auto& [handle, info] : handles_) delete info.stack;
}

bool ScopedHandleVerifier::CloseHandle(win32::HANDLE handle) {
  if (!enabled()) {
    CHECK(win32::CloseHandle(handle));
    return true;
  }
  const bool was_closing = t_closing;
  t_closing = true;
  CHECK(win32::CloseHandle(handle));
  t_closing = was_closing;
  return true;
}

void ScopedHandleVerifier::StartTracking(win32::HANDLE handle,
                                         const void* owner, const void* pc1,
                                         const void* pc2) {
  if (!enabled()) return;
  // Capture outside the lock: it is slow.
  auto stack = std::make_unique<base::debug::StackTrace>();
  const win32::DWORD thread_id = win32::GetCurrentThreadId();

  AutoLock lock(GetLock());
  auto [it, inserted] = handles_.try_emplace(
      handle, internal::HandleInfo{owner, pc1, pc2, stack.get(), thread_id});
  if (!inserted) {
    ReportErrorOnScopedHandleOperation(creation_stack_, it->second.stack,
                                       HandleOperation::kHandleAlreadyTracked);
  }
  stack.release();
}

void ScopedHandleVerifier::StopTracking(win32::HANDLE handle, const void* owner,
                                        const void*, const void*) {
  if (!enabled()) return;
  AutoLock lock(GetLock());
  auto it = handles_.find(handle);
  if (it == handles_.end()) {
    ReportErrorOnScopedHandleOperation(creation_stack_, nullptr,
                                       HandleOperation::kCloseHandleNotTracked);
  }
  if (it->second.owner != owner) {
    ReportErrorOnScopedHandleOperation(creation_stack_, it->second.stack,
                                       HandleOperation::kCloseHandleNotOwner);
  }
  delete it->second.stack;
  handles_.erase(it);
}

void ScopedHandleVerifier::Disable() {
  enabled_.store(false, std::memory_order_relaxed);
}

void ScopedHandleVerifier::OnHandleBeingClosed(win32::HANDLE handle,
                                               HandleOperation operation) {
  if (!enabled() || t_closing) return;
  AutoLock lock(GetLock());
  auto it = handles_.find(handle);
  if (it != handles_.end()) {
    ReportErrorOnScopedHandleOperation(creation_stack_, it->second.stack,
                                       operation);
  }
}

win32::HMODULE ScopedHandleVerifier::GetModule() const {
  win32::HMODULE module = nullptr;
  win32::GetModuleHandleExW(
      win32::GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS |
          win32::GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
      reinterpret_cast<win32::LPCWSTR>(
          reinterpret_cast<const void*>(&ReportErrorOnScopedHandleOperation)),
      &module);
  return module;
}

ScopedHandleVerifier* GetHandleVerifier() {
  if (ScopedHandleVerifier* verifier =
          g_active_verifier.load(std::memory_order_acquire)) {
    return verifier;
  }
  InstallVerifier();
  return g_active_verifier.load(std::memory_order_acquire);
}

void CloseHandleThroughVerifier(win32::HANDLE handle) {
  GetHandleVerifier()->CloseHandle(handle);
}

void DisableHandleVerifier() { GetHandleVerifier()->Disable(); }

void OnHandleBeingClosed(win32::HANDLE handle, HandleOperation operation) {
  GetHandleVerifier()->OnHandleBeingClosed(handle, operation);
}

}  // namespace base::win
