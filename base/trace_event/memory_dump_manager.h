// The process-wide registry of memory-dump providers. Providers register
// under a static name when they are made and stay registered until the
// process ends.
#ifndef BASE_TRACE_EVENT_MEMORY_DUMP_MANAGER_H_
#define BASE_TRACE_EVENT_MEMORY_DUMP_MANAGER_H_

#include <atomic>
#include <cstdint>
#include <memory>
#include <set>
#include <string_view>
#include <vector>

#include "base/memory/scoped_refptr.h"
#include "base/synchronization/lock.h"

namespace base {
class SequencedTaskRunner;
}  // namespace base

namespace base::trace_event {

class MemoryDumpProvider;

// One registration, shared between the manager's set and any dump in
// progress.
class MemoryDumpProviderInfo {
 public:
  struct Options {
    bool dumps_on_single_thread_task_runner = false;
  };

  MemoryDumpProviderInfo(MemoryDumpProvider* provider, std::string_view name,
                         scoped_refptr<SequencedTaskRunner> task_runner,
                         const Options& options,
                         bool allowed_in_background_mode);
  MemoryDumpProviderInfo(const MemoryDumpProviderInfo&) = delete;
  MemoryDumpProviderInfo& operator=(const MemoryDumpProviderInfo&) = delete;

  // Stops the process past 2^31 - 1 references.
  void AddRef() const;
  void Release() const;

  MemoryDumpProvider* const dump_provider;
  const Options options;
  // Not copied: the name is a static string.
  const std::string_view name;
  const scoped_refptr<SequencedTaskRunner> task_runner;
  const bool allowed_in_background_mode;
  int consecutive_failures = 0;
  bool disabled = false;

  // Task runners of greater address first, then providers of greater
  // address; no task runner sorts last.
  struct Comparator {
    bool operator()(const scoped_refptr<MemoryDumpProviderInfo>& a,
                    const scoped_refptr<MemoryDumpProviderInfo>& b) const;
  };

 private:
  ~MemoryDumpProviderInfo();

  mutable std::atomic<int32_t> ref_count_{0};
  std::unique_ptr<MemoryDumpProvider> owned_dump_provider_;
};

class MemoryDumpManager {
 public:
  // Made on first use, never destroyed.
  static MemoryDumpManager* GetInstance();

  MemoryDumpManager(const MemoryDumpManager&) = delete;
  MemoryDumpManager& operator=(const MemoryDumpManager&) = delete;
  virtual ~MemoryDumpManager();

  // |name| must be a static string. A registration equal to an existing
  // one (same task runner, same provider) is not added.
  void RegisterDumpProvider(MemoryDumpProvider* provider, std::string_view name,
                            scoped_refptr<SequencedTaskRunner> task_runner);

  // The registrations in set order, for a dump requester.
  std::vector<scoped_refptr<MemoryDumpProviderInfo>> GetDumpProviders() const;

  // A manager of its own, for tests.
  static std::unique_ptr<MemoryDumpManager> CreateForTesting();

 private:
  MemoryDumpManager();

  std::set<scoped_refptr<MemoryDumpProviderInfo>,
           MemoryDumpProviderInfo::Comparator>
      dump_providers_;
  mutable Lock lock_;
};

}  // namespace base::trace_event

#endif  // BASE_TRACE_EVENT_MEMORY_DUMP_MANAGER_H_
