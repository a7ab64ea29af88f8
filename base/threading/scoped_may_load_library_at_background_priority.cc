/*
 * Emits a trace slice for the scope's life and, unless the call site's flag says the work already
 * ran, raises the thread to the default type through a ScopedThreadTypeBoost held in boost_. The
 * destructor ends the boost, marks the flag and then closes the slice.
 */
#include "base/threading/scoped_may_load_library_at_background_priority.h"

#include <string>

#include "base/trace_event/trace_event.h"

namespace base {

ScopedMayLoadLibraryAtBackgroundPriority::
    ScopedMayLoadLibraryAtBackgroundPriority(const Location& from_here,
                                             std::atomic_bool* already_loaded)
    : already_loaded_(already_loaded) {
  TRACE_EVENT_BEGIN("base", "ScopedMayLoadLibraryAtBackgroundPriority",
                    [&](perfetto::EventArgs& args) {
                      args.Annotate("location", from_here.ToString());
                    });
  // A null flag means every scope boosts. Relaxed order is used because the flag only decides
  // whether to boost and guards no other data.
  if (already_loaded_ && already_loaded_->load(std::memory_order_relaxed)) {
    return;
  }
  boost_.emplace(ThreadType::kDefault);
}

ScopedMayLoadLibraryAtBackgroundPriority::
    ~ScopedMayLoadLibraryAtBackgroundPriority() {
  // Dropped first, so the thread is back at its earlier type before the slice ends.
  boost_.reset();
  // Set even when this scope did not boost, so later scopes at this call site skip the boost.
  if (already_loaded_) already_loaded_->store(true, std::memory_order_relaxed);
  TRACE_EVENT_END("base");
}

}  // namespace base
