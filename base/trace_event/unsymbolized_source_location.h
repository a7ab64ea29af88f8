// Interns code addresses (of task postings, for instance) as unsymbolized
// locations: the module mapping that holds the address, described once by
// its build identifier and debug file name, and the address relative to it.
#ifndef BASE_TRACE_EVENT_UNSYMBOLIZED_SOURCE_LOCATION_H_
#define BASE_TRACE_EVENT_UNSYMBOLIZED_SOURCE_LOCATION_H_

#include <cstdint>
#include <optional>

#include "deps/perfetto/track_event.h"

namespace base {
class ModuleCache;
}  // namespace base

namespace base::trace_event {

// The iid of |address| in the context's incremental state, writing the
// entries of the location (and of its mapping, when new) into the event's
// packet; none for an address outside every module.
std::optional<uint64_t>
InternUnsymbolizedSourceLocation(perfetto::EventContext& context,
                                 uintptr_t address);

// The module cache of the context's incremental state, made on first use.
ModuleCache* GetModuleCacheForTracing(perfetto::EventContext& context);

}  // namespace base::trace_event

#endif  // BASE_TRACE_EVENT_UNSYMBOLIZED_SOURCE_LOCATION_H_
