/*
 * Queues lower-tier provider registrations until the manager installs its registrar, then forwards
 * each new one to it. One lock covers both the queueing and the hand-over, so a registration is
 * either queued before install or forwarded after it, and none is lost.
 */
#include "base/trace_event/memory_dump_provider.h"

#include "base/synchronization/lock.h"

namespace base::trace_event {

namespace {

struct Registrations {
  Lock lock;
  internal::DumpProviderRegistrar registrar = nullptr;
  std::vector<std::pair<MemoryDumpProvider*, std::string_view>> pending;
};

Registrations& GetRegistrations() {
  // Never destroyed, so destructor order never affects it. The function-local static is
  // initialized once, even with racing callers.
  static Registrations* const registrations = new Registrations;
  return *registrations;
}

}  // namespace

void RegisterDumpProviderWithoutTaskRunner(MemoryDumpProvider* provider,
                                           std::string_view name) {
  Registrations& registrations = GetRegistrations();
  internal::DumpProviderRegistrar registrar;
  {
    AutoLock hold(registrations.lock);
    registrar = registrations.registrar;
    if (!registrar) {
      // No registrar yet: the provider waits in pending until the manager picks it up.
      registrations.pending.emplace_back(provider, name);
      return;
    }
  }
  // Called outside the lock, so the registrar can take the manager's own lock without this one
  // held.
  registrar(provider, name);
}

namespace internal {

std::vector<std::pair<MemoryDumpProvider*, std::string_view>>
InstallDumpProviderRegistrar(DumpProviderRegistrar registrar) {
  Registrations& registrations = GetRegistrations();
  AutoLock hold(registrations.lock);
  registrations.registrar = registrar;
  // Leaves pending moved-from. It is never appended to again, because a registrar is now set.
  return std::move(registrations.pending);
}

}  // namespace internal

}  // namespace base::trace_event
