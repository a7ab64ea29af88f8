/*
 * Keeps the set of registered managers behind one lock, in a registry made on first use.
 * Registering and unregistering check that each manager is added once and removed once.
 */
#include "base/task/sequence_manager/execution_fence.h"

#include <unordered_set>

#include "base/check.h"
#include "base/check_op.h"
#include "base/synchronization/lock.h"

namespace base::sequence_manager {

namespace {

// Managers are created and destroyed on different threads, so the set has
// its own lock. Neither is ever destroyed.
struct Registry {
  Lock lock;
  std::unordered_set<internal::SequenceManagerImpl*> managers;
};

Registry& GetRegistry() {
  static Registry* registry = new Registry();
  return *registry;
}

}  // namespace

void ExecutionFence::RegisterSequenceManager(
    internal::SequenceManagerImpl* manager) {
  Registry& registry = GetRegistry();
  AutoLock lock(registry.lock);
  // Insertion reports false for a manager already in the set, and the check turns that into a
  // stop.
  const bool inserted = registry.managers.insert(manager).second;
  CHECK(inserted);
}

void ExecutionFence::UnregisterSequenceManager(
    internal::SequenceManagerImpl* manager) {
  Registry& registry = GetRegistry();
  AutoLock lock(registry.lock);
  // Erase returns how many entries were removed, so an unknown manager gives 0, which the check
  // rejects.
  const uint64_t erased = registry.managers.erase(manager);
  CHECK_EQ(erased, 1u);
}

bool ExecutionFence::IsRegisteredForTesting(
    internal::SequenceManagerImpl* manager) {
  Registry& registry = GetRegistry();
  AutoLock lock(registry.lock);
  return registry.managers.count(manager) != 0;
}

}  // namespace base::sequence_manager
