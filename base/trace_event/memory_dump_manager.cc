/*
 * Implements the provider registry: a lazily made process-wide manager keeps reference-counted
 * registrations under a lock, in a set ordered by task runner and then provider. When the manager
 * is first made, it installs a registrar for lower-tier code and registers the providers that
 * queued before it existed. Later lower-tier registrations go through that registrar to the
 * process-wide instance.
 */
#include "base/trace_event/memory_dump_manager.h"

#include <limits>
#include <utility>

#include "base/check.h"
#include "base/lazy_instance_helpers.h"
#include "base/task/sequenced_task_runner.h"
#include "base/trace_event/memory_dump_provider.h"
#include "base/trace_event/memory_infra_background_allowlist.h"

namespace base::trace_event {

namespace {

// State word that GetOrCreateLazyPointer uses to make the manager once and hand the same pointer
// to every caller.
std::atomic<uintptr_t> g_instance_state{0};

// Always registers with the process-wide manager, never a test one, and always without a task
// runner.
void RegisterFromLowerTier(MemoryDumpProvider* provider,
                           std::string_view name) {
  MemoryDumpManager::GetInstance()->RegisterDumpProvider(provider, name,
                                                         nullptr);
}

}  // namespace

MemoryDumpProviderInfo::MemoryDumpProviderInfo(
    MemoryDumpProvider* provider, std::string_view name,
    scoped_refptr<SequencedTaskRunner> task_runner, const Options& options,
    bool allowed_in_background_mode)
    : dump_provider(provider), options(options), name(name),
      task_runner(std::move(task_runner)),
      allowed_in_background_mode(allowed_in_background_mode) {}

MemoryDumpProviderInfo::~MemoryDumpProviderInfo() = default;

void MemoryDumpProviderInfo::AddRef() const {
  // Relaxed ordering is enough for an increment. The check aborts before the count could pass
  // INT32_MAX.
  const int32_t previous = ref_count_.fetch_add(1, std::memory_order_relaxed);
  CHECK(previous < std::numeric_limits<int32_t>::max());
}

void MemoryDumpProviderInfo::Release() const {
  // acq_rel makes every earlier release visible to the thread that drops the last reference and
  // deletes the object.
  if (ref_count_.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
}

bool MemoryDumpProviderInfo::Comparator::operator()(
    const scoped_refptr<MemoryDumpProviderInfo>& a,
    const scoped_refptr<MemoryDumpProviderInfo>& b) const {
  // Null pointers are ordered by address alone. RegisterDumpProvider always inserts a freshly made
  // info, so it never inserts one.
  if (!a || !b) return a.get() < b.get();
  // Greater addresses first, so a null task runner sorts last.
  if (a->task_runner.get() != b->task_runner.get())
    return a->task_runner.get() > b->task_runner.get();
  // Two registrations with the same runner and provider are equivalent, so the set keeps the first
  // and ignores the second one's name.
  return a->dump_provider > b->dump_provider;
}

// static
MemoryDumpManager* MemoryDumpManager::GetInstance() {
  return GetOrCreateLazyPointer<MemoryDumpManager>(
      g_instance_state,
      [] {
        auto* manager = new MemoryDumpManager;
        // Providers queued before this point are registered without a task runner. The registrar
        // is installed in the same locked step, so no later registration is lost.
        for (const auto& [provider, name] :
             internal::InstallDumpProviderRegistrar(&RegisterFromLowerTier)) {
          manager->RegisterDumpProvider(provider, name, nullptr);
        }
        return manager;
      },
      nullptr, nullptr);
}

// static
std::unique_ptr<MemoryDumpManager> MemoryDumpManager::CreateForTesting() {
  // Gets no registrar, so lower-tier providers never reach this manager.
  return std::unique_ptr<MemoryDumpManager>(new MemoryDumpManager);
}

MemoryDumpManager::MemoryDumpManager() = default;
MemoryDumpManager::~MemoryDumpManager() = default;

void MemoryDumpManager::RegisterDumpProvider(
    MemoryDumpProvider* provider, std::string_view name,
    scoped_refptr<SequencedTaskRunner> task_runner) {
  MemoryDumpProviderInfo::Options options;
  // Every registration gets this option, whatever its task runner.
  options.dumps_on_single_thread_task_runner = true;
  // The allow-list lookup and the allocation happen before the lock is taken, so the lock covers
  // only the insert.
  const bool allowed = IsMemoryDumpProviderAllowedInBackground(name);
  scoped_refptr<MemoryDumpProviderInfo> info(new MemoryDumpProviderInfo(
      provider, name, std::move(task_runner), options, allowed));
  AutoLock hold(lock_);
  // A duplicate, meaning the same runner and provider, is not inserted, and the new info is
  // dropped.
  dump_providers_.insert(std::move(info));
}

std::vector<scoped_refptr<MemoryDumpProviderInfo>>
MemoryDumpManager::GetDumpProviders() const {
  AutoLock hold(lock_);
  // Copies under the lock, so the caller holds its own references and can use them after the lock
  // is released.
  return {dump_providers_.begin(), dump_providers_.end()};
}

}  // namespace base::trace_event
