/*
 * Holds freed slots in per-branch arrays instead of returning them at once, evicting from the
 * array's end once the held bytes would pass the capacity. Each new entry is swapped into a random
 * position, so the end holds an unpredictable slot. Evicted slots go to the thread cache, to
 * another quarantine branch, or back to their spans in batches under the root lock. Global
 * branches take their own spinning lock for each public call. A thread-bound branch is used by its
 * thread alone, and its scope counters decide when it is paused and when leaving a task scope
 * purges it.
 */
#include "corvane/quarantine.h"

#include <cstring>

#include "corvane/out_of_memory.h"
#include "corvane/root.h"
#include "corvane/thread_cache.h"
#include "win32/kernel32/handles.h"

namespace corvane {

namespace {

// Sets how many slots are freed per root-lock acquisition during eviction.
constexpr size_t kBatch = 16;

}  // namespace

uint16_t QuarantineBucketIndexLimit(uint64_t bound) {
  uint64_t index;
  if (bound == 0) {
    index = 0;
  } else if (bound <= 256) {
    // Up to 256 bytes, buckets are 16 bytes apart: bound 256 gives 15, and bounds 1 to 16 give 0.
    index = (bound - 1) / 16;
  } else {
    // Above 256, each power of two has eight buckets. The three bits below the top give the
    // mantissa, and any lower bit rounds up one index. Example: 320 has order 8, mantissa 2 and no
    // lower bits, so 64 - 49 + 2 = 17; 257 gives 16.
    const int order = 63 - __builtin_clzll(bound);
    const uint64_t mantissa = (bound >> (order - 3)) & 7;
    const bool lower = (bound & ((uint64_t{1} << (order - 3)) - 1)) != 0;
    index = 8 * static_cast<uint64_t>(order) - 49 + mantissa + lower;
  }
  // An index at or past the sentinel means a bound beyond the largest bucketed size.
  if (index >= kSentinelBucketIndex) ImmediateCrash();
  return static_cast<uint16_t>(index);
}

void SchedulerLoopQuarantineBranch::Construct(Kind kind, CorvaneRoot* root,
                                              ThreadCache* cache) {
  if (!root) ImmediateCrash();
  // Thread-bound branches must have a cache, and global ones must not.
  if ((kind == Kind::kThreadBound) != (cache != nullptr)) ImmediateCrash();
  kind_ = kind;
  root_ = root;
  cache_ = cache;
  thread_id_ = cache ? static_cast<int32_t>(win32::GetCurrentThreadId()) : 0;
  random_.Seed();
  // 110 is the limit for the default bound 983040: order 19, mantissa 7, no lower bits, so 152 -
  // 49 + 7.
  largest_bucket_index_ = 110;
}

// Takes the lock only when the branch is shared between threads (a global
// one), a condition the analysis cannot follow.
void SchedulerLoopQuarantineBranch::Configure(
    QuarantineStats* stats,
    const SchedulerLoopQuarantineConfig& config) TSA_NO_THREAD_SAFETY_ANALYSIS {
  if (!stats || stats->root != root_) ImmediateCrash();
  if (cache_ && cache_->root != root_) ImmediateCrash();
  const bool global = kind_ != Kind::kThreadBound;
  if (global) lock_.Lock();
  const bool old_scoped = scope_purge_ || scope_only_;
  const bool old_scope_only = scope_only_;
  if (enabled_) {
    // Slots held under the old settings are all evicted and the array trimmed before the new
    // settings apply.
    PurgeLocked(0);
    if (size_ != 0) ImmediateCrash();
    ShrinkToFit();
  }
  config_ = config;
  stats_ = stats;
  enabled_ = config.enabled;
  zap_ = config.zap;
  leak_on_destruction_ = config.leak_on_destruction;
  if (kind_ == Kind::kThreadBound) {
    const bool new_scoped = config.scope_purge || config.scope_only;
    // Inside open task scopes, switching scoping on makes each open scope count as a purge
    // reference. Switching it off drops them, purging when the count reaches zero.
    if (scope_depth_ > 0) {
      if (!old_scoped && new_scoped) {
        if (__builtin_add_overflow(scope_purge_count_, scope_depth_,
                                   &scope_purge_count_)) {
          ImmediateCrash();
        }
      } else if (old_scoped && !new_scoped) {
        for (int32_t i = 0; i < scope_depth_; ++i) {
          if (scope_purge_count_ <= 0) ImmediateCrash();
          if (--scope_purge_count_ == 0) PurgeLocked(0);
        }
      }
    } else if (!old_scope_only && config.scope_only) {
      // Outside any scope, scope_only pauses the branch, just as LeaveScope does on leaving the
      // last scope; turning it off lifts that pause.
      ++paused_count_;
    } else if (old_scope_only && !config.scope_only) {
      if (paused_count_ <= 0) ImmediateCrash();
      --paused_count_;
    }
    scope_purge_ = config.scope_purge;
    scope_only_ = config.scope_only;
  }
  // Capacity is atomic so Quarantine can read it before taking the lock.
  capacity_.exchange(config.capacity, std::memory_order_relaxed);
  largest_bucket_index_ = QuarantineBucketIndexLimit(config.slot_size_bound);
  if (global) lock_.Unlock();
}

// Takes the lock only when the branch is shared between threads (a global
// one), a condition the analysis cannot follow.
void SchedulerLoopQuarantineBranch::Quarantine(
    uintptr_t slot, SlotSpanRecord* span, size_t bucket_index,
    size_t slot_size) TSA_NO_THREAD_SAFETY_ANALYSIS {
  // A disabled or paused branch, an unbucketed size, or an index above the size bound means the
  // slot is freed at once.
  if (!enabled_ || paused_count_ != 0 || slot_size > kMaxBucketedSize ||
      bucket_index > largest_bucket_index_) {
    root_->FreeAfterRefCount(slot, span);
    return;
  }
  const uint64_t capacity = capacity_.load(std::memory_order_relaxed);
  // A slot bigger than the whole capacity can never fit and counts as a miss.
  if (capacity < slot_size) {
    root_->FreeAfterRefCount(slot, span);
    stats_->miss_count.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  const bool global = kind_ != Kind::kThreadBound;
  if (global) lock_.Lock();
  // Evicting down to capacity minus the new size first keeps the held bytes within capacity after
  // adding. Example: capacity 1000, held 900, slot 200 purges to 800 or less.
  PurgeLocked(capacity - slot_size);
  total_ += slot_size;
  Append(slot, static_cast<uint16_t>(bucket_index));
  // The entry goes to a random place, so that eviction, which takes from
  // the end, is in an order nobody can predict.
  uint32_t g = random_.Next();
  // size_ is at least 1 after Append. Example: size 5 and g 12 give index 2; the old entry at 2
  // moves to the end and the new one takes 2.
  if (g >= size_) g %= size_;
  Entry swapped = entries_[g];
  entries_[g] = entries_[size_ - 1];
  entries_[size_ - 1] = swapped;
  stats_->current_count.fetch_add(1, std::memory_order_relaxed);
  stats_->cumulative_count.fetch_add(1, std::memory_order_relaxed);
  stats_->current_bytes.fetch_add(slot_size, std::memory_order_relaxed);
  stats_->cumulative_bytes.fetch_add(slot_size, std::memory_order_relaxed);
  // Poison overwrites the whole slot, so a stale read sees the zap byte.
  if (zap_)
    memset(reinterpret_cast<void*>(slot), kQuarantineZapByte, slot_size);
  if (global) lock_.Unlock();
}

void SchedulerLoopQuarantineBranch::Append(uintptr_t slot,
                                           uint16_t bucket_index) {
  if (size_ == capacity_entries_) {
    // The array grows by doubling from 16 entries and comes from the internal root.
    const size_t grown = capacity_entries_ ? 2 * capacity_entries_ : 16;
    auto* fresh = static_cast<Entry*>(
        GetInternalAllocatorRoot()->Alloc(grown * sizeof(Entry)));
    if (size_) memcpy(fresh, entries_, size_ * sizeof(Entry));
    CorvaneRoot::Free(GetInternalAllocatorRoot(), entries_);
    entries_ = fresh;
    capacity_entries_ = grown;
  }
  entries_[size_++] = {slot, bucket_index};
}

void SchedulerLoopQuarantineBranch::ShrinkToFit() {
  // An array with no spare room is kept; an empty branch ends with a null array.
  if (size_ == capacity_entries_) return;
  Entry* fresh = nullptr;
  if (size_) {
    fresh = static_cast<Entry*>(
        GetInternalAllocatorRoot()->Alloc(size_ * sizeof(Entry)));
    memcpy(fresh, entries_, size_ * sizeof(Entry));
  }
  CorvaneRoot::Free(GetInternalAllocatorRoot(), entries_);
  entries_ = fresh;
  capacity_entries_ = size_;
}

void SchedulerLoopQuarantineBranch::FreeBatch(uintptr_t* slots,
                                              SlotSpanRecord** spans,
                                              size_t count) {
  if (!count) return;
  ScopedGuard guard(root_->lock);
  // Each slot's size comes off the root's allocated total as it returns to its span, all under one
  // lock hold.
  for (size_t i = count; i-- > 0;) {
    root_->SubtractAllocatedLocked(spans[i]->bucket->slot_size);
    root_->ReturnToSpanLocked(slots[i], spans[i]);
  }
}

void SchedulerLoopQuarantineBranch::PurgeLocked(uint64_t target) {
  uintptr_t slots[kBatch];
  SlotSpanRecord* spans[kBatch];
  size_t batched = 0;
  uint64_t evicted_bytes = 0;
  uint64_t evicted_count = 0;
  while (total_ > target) {
    // Evicts from the end, where the random swap in Quarantine placed an unpredictable entry.
    const Entry entry = entries_[--size_];
    const size_t slot_size = root_->buckets[entry.bucket_index].slot_size;
    total_ -= slot_size;
    evicted_bytes += slot_size;
    ++evicted_count;
    SlotSpanRecord* span = SpanFromAddress(entry.slot, root_->pool);
    // A thread-bound branch hands small slots back to its thread cache instead of freeing them.
    if (kind_ == Kind::kThreadBound &&
        entry.bucket_index <= ThreadCache::LargestCachedIndex()) {
      cache_->PutInCache(entry.slot, entry.bucket_index, slot_size,
                         slot_size - root_->extras);
      continue;
    }
    if (kind_ == Kind::kSecondGlobal && root_->brp_on) {
      std::atomic<uint32_t>* count = root_->RefCountOf(entry.slot, slot_size);
      if (count->load(std::memory_order_acquire) & 0x7FFFFFFE) {
        // Still referenced: it comes back when its last reference goes.
        count->fetch_or(0x80000000u, std::memory_order_acq_rel);
        root_->brp_quarantined_bytes.fetch_add(slot_size,
                                               std::memory_order_relaxed);
        root_->brp_quarantined_count.fetch_add(1, std::memory_order_relaxed);
        continue;
      }
      // An unreferenced slot from the second global branch is quarantined again rather than freed.
      // It goes to the current thread's branch when thread caches are on and one exists, or else
      // to the root's first global branch.
      ThreadCache* cache = root_->thread_cache_on
                               ? ThreadCache::Current(static_cast<size_t>(
                                     root_->thread_cache_index))
                               : nullptr;
      SchedulerLoopQuarantineBranch& branch =
          cache ? cache->quarantine : root_->global_quarantine;
      branch.Quarantine(entry.slot, span, entry.bucket_index, slot_size);
      continue;
    }
    slots[batched] = entry.slot;
    spans[batched] = span;
    if (++batched == kBatch) {
      FreeBatch(slots, spans, batched);
      batched = 0;
    }
  }
  // Frees the last partial batch. The stats fall by every eviction, including slots moved to a
  // cache or another branch.
  FreeBatch(slots, spans, batched);
  if (evicted_count && stats_) {
    stats_->current_bytes.fetch_sub(evicted_bytes, std::memory_order_relaxed);
    stats_->current_count.fetch_sub(evicted_count, std::memory_order_relaxed);
  }
}

// Takes the lock only when the branch is shared between threads (a global
// one), a condition the analysis cannot follow.
void SchedulerLoopQuarantineBranch::Purge(uint64_t target)
    TSA_NO_THREAD_SAFETY_ANALYSIS {
  const bool global = kind_ != Kind::kThreadBound;
  if (global) lock_.Lock();
  PurgeLocked(target);
  if (global) lock_.Unlock();
}

// Takes the lock only when the branch is shared between threads (a global
// one), a condition the analysis cannot follow.
void SchedulerLoopQuarantineBranch::PurgeAll() TSA_NO_THREAD_SAFETY_ANALYSIS {
  // A leaking branch keeps its slots and its array here.
  if (leak_on_destruction_) return;
  const bool global = kind_ != Kind::kThreadBound;
  if (global) lock_.Lock();
  PurgeLocked(0);
  ShrinkToFit();
  if (global) lock_.Unlock();
}

void SchedulerLoopQuarantineBranch::Destroy() {
  if (!leak_on_destruction_) PurgeLocked(0);
  // With the leak flag the slots stay held for good; only the array goes.
  CorvaneRoot::Free(GetInternalAllocatorRoot(), entries_);
  entries_ = nullptr;
  size_ = 0;
  capacity_entries_ = 0;
  total_ = 0;
}

void SchedulerLoopQuarantineBranch::EnterScope() {
  const bool scoped = scope_purge_ || scope_only_;
  // Entering the first scope lifts the pause that scope_only set.
  if (scope_depth_++ == 0 && scope_only_) --paused_count_;
  if (scoped &&
      __builtin_add_overflow(scope_purge_count_, 1, &scope_purge_count_)) {
    ImmediateCrash();
  }
}

void SchedulerLoopQuarantineBranch::LeaveScope() {
  if (scope_purge_ || scope_only_) {
    if (scope_purge_count_ <= 0) ImmediateCrash();
    // The last scope reference purges everything held.
    if (--scope_purge_count_ == 0) PurgeLocked(0);
  }
  if (--scope_depth_ == 0 && scope_only_) ++paused_count_;
}

void QuarantineTaskScope::Enter() {
  // Re-entering first leaves, so each EnterScope is matched by one LeaveScope.
  if (active_) Leave();
  enabled_ = IsThreadCacheEnabled();
  if (enabled_) {
    if (ThreadCache* cache = GetCurrentThreadCache()) {
      cache->quarantine.EnterScope();
    } else {
      // Without a cache no scope was entered, so Leave must not leave one.
      enabled_ = false;
    }
  }
  active_ = true;
}

void QuarantineTaskScope::Leave() {
  if (active_ && enabled_) {
    if (ThreadCache* cache = GetCurrentThreadCache()) {
      cache->quarantine.LeaveScope();
    }
  }
  // Active is cleared even when no cache is found, so the destructor does nothing more.
  active_ = false;
}

}  // namespace corvane
