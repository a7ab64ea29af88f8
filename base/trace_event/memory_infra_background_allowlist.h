// The names that a background memory dump may carry: the providers that
// may run and the allocator-dump names that may be stored. Both tables are
// fixed at build time.
#ifndef BASE_TRACE_EVENT_MEMORY_INFRA_BACKGROUND_ALLOWLIST_H_
#define BASE_TRACE_EVENT_MEMORY_INFRA_BACKGROUND_ALLOWLIST_H_

#include <string>
#include <string_view>

namespace base::trace_event {

// Whole-string match against the provider table.
bool IsMemoryDumpProviderAllowedInBackground(std::string_view name);

// "global/" and "shared_memory/" followed by hexadecimal digits only;
// any other name after every "0x" and the hexadecimal run after it become
// "0x?", matched against the dump-name table.
bool IsMemoryDumpNameAllowedInBackground(std::string_view name);

// The dump-name form that the table holds.
std::string NormalizeMemoryDumpNameForBackground(std::string_view name);

}  // namespace base::trace_event

#endif  // BASE_TRACE_EVENT_MEMORY_INFRA_BACKGROUND_ALLOWLIST_H_
