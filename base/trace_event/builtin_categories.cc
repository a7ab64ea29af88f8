/*
 * Defines the enabled-state bytes, one per category row and zero-initialized at compile time, and
 * a registry that ties them to the category table for the tracing library.
 */
#include "base/trace_event/builtin_categories.h"

#include <atomic>
#include <cstdint>

namespace base::trace_event {

namespace internal {
constinit std::atomic<uint8_t> g_category_state[kBuiltinCategoryCount] = {};
}  // namespace internal

namespace {

constinit perfetto::CategoryRegistry g_registry(kBuiltinCategories,
                                                kBuiltinCategoryCount,
                                                internal::g_category_state);

}  // namespace

// static
perfetto::CategoryRegistry& BuiltinTraceCategories::Registry() {
  return g_registry;
}

}  // namespace base::trace_event
