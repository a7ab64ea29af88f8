// The process's table of trace categories and their enabled states. Nothing
// in the program starts tracing, so every category reads as disabled.
#ifndef BASE_TRACE_EVENT_BUILTIN_CATEGORIES_H_
#define BASE_TRACE_EVENT_BUILTIN_CATEGORIES_H_

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "deps/perfetto/track_event.h"

namespace base::trace_event {

// Single categories first, then groups of them.
inline constexpr perfetto::Category kBuiltinCategories[] = {
    {"base", nullptr, {}},
    {"base.power", nullptr, {}},
    {"log", nullptr, {}},
    {"test", nullptr, {}},
    {"toplevel", nullptr, {}},
    {"toplevel.flow", nullptr, {}},
    {"wakeup.flow", nullptr, {}},
    {"scheduler.long_tasks", nullptr, {}},
    {"disabled-by-default-base", nullptr, {}},
    {"disabled-by-default-file", "File operations and their paths.", {}},
    {"sequence_manager", nullptr, {}},
    {"scheduler", nullptr, {}},
    {"config.scheduler.record_task_post_time", nullptr, {}},
    {"disabled-by-default-sequence_manager", nullptr, {}},
    {"disabled-by-default-sequence_manager.debug", nullptr, {}},
    {"disabled-by-default-sequence_manager.verbose_snapshots", nullptr, {}},
    {"disabled-by-default-lifecycles", nullptr, {}},
    {"disabled-by-default-devtools.timeline", nullptr, {}},
    {"disabled-by-default-cpu_profiler", nullptr, {}},
    // Groups.
    {"base,toplevel", nullptr, {}},
    {"wakeup.flow,toplevel.flow", nullptr, {}},
};

inline constexpr size_t kBuiltinCategoryCount =
    sizeof(kBuiltinCategories) / sizeof(kBuiltinCategories[0]);

namespace internal {
// Deliberately not constexpr: reaching it while compiling a trace macro
// reports a category missing from the table.
void UnknownTraceCategory();

// One enabled-state byte per row of the table (the registry's states), read
// inline: the scheduler checks categories several times per task.
extern std::atomic<uint8_t> g_category_state[kBuiltinCategoryCount];
}  // namespace internal

class BuiltinTraceCategories {
 public:
  // The row of a category, found while compiling.
  static consteval size_t GetIndex(std::string_view name) {
    for (size_t i = 0; i < kBuiltinCategoryCount; ++i) {
      if (name == kBuiltinCategories[i].name) return i;
    }
    internal::UnknownTraceCategory();
    return kBuiltinCategoryCount;
  }

  static bool IsEnabled(size_t index) {
    return internal::g_category_state[index].load(std::memory_order_relaxed) !=
           0;
  }

  // The table with its states, as the tracing library sees it.
  static perfetto::CategoryRegistry& Registry();
};

}  // namespace base::trace_event

#endif  // BASE_TRACE_EVENT_BUILTIN_CATEGORIES_H_
