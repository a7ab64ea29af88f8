/*
 * Implements the count changes; each stops the process on misuse rather than let the count wrap or
 * go below zero.
 */
#include "base/memory/ref_counted.h"

#include <limits>

#include "base/check.h"

namespace base::subtle {

void RefCountedThreadSafeBase::AddRefImpl() const {
  const int32_t before = ref_count_.fetch_add(1, std::memory_order_relaxed);
  CHECK(before != std::numeric_limits<int32_t>::max());
}

bool RefCountedThreadSafeBase::ReleaseImpl() const {
  // The acq_rel ordering makes the writes of every releasing owner visible to the thread that
  // deletes the object.
  const int32_t before = ref_count_.fetch_sub(1, std::memory_order_acq_rel);
  CHECK(before > 0);
  return before == 1;
}

}  // namespace base::subtle
