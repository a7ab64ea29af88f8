// Something that reports its memory into process memory dumps.
#ifndef BASE_TRACE_EVENT_MEMORY_DUMP_PROVIDER_H_
#define BASE_TRACE_EVENT_MEMORY_DUMP_PROVIDER_H_

#include <string_view>
#include <utility>
#include <vector>

#include "base/trace_event/memory_dump_request_args.h"

namespace base::trace_event {

class ProcessMemoryDump;

class MemoryDumpProvider {
 public:
  MemoryDumpProvider(const MemoryDumpProvider&) = delete;
  MemoryDumpProvider& operator=(const MemoryDumpProvider&) = delete;
  virtual ~MemoryDumpProvider() = default;

  // Fills |pmd|; true when the provider succeeded or had nothing to report.
  virtual bool OnMemoryDump(const MemoryDumpArgs& args,
                            ProcessMemoryDump* pmd) = 0;

 protected:
  MemoryDumpProvider() = default;
};

// Registration for providers below the manager's tier, which cannot name
// the manager: it registers them, without a task runner, as soon as it
// exists, and those registered earlier when it is made.
void RegisterDumpProviderWithoutTaskRunner(MemoryDumpProvider* provider,
                                           std::string_view name);

namespace internal {
using DumpProviderRegistrar = void (*)(MemoryDumpProvider*, std::string_view);
// Installs the manager's registrar and returns what waited for it.
std::vector<std::pair<MemoryDumpProvider*, std::string_view>>
InstallDumpProviderRegistrar(DumpProviderRegistrar registrar);
}  // namespace internal

}  // namespace base::trace_event

#endif  // BASE_TRACE_EVENT_MEMORY_DUMP_PROVIDER_H_
