/*
 * Answers feature queries. IsEnabled first marks the feature's atomic state word so that each
 * access histogram gets at most one sample per feature. It then goes through the installed list,
 * unless there is none or the allow list leaves the feature out. LookUpOverride looks in the entry
 * table, then in the state cached in the feature's word under the list's caching context, then in
 * the sorted override table. Queries that bypass the list answer with the feature's default state,
 * and the first of them is remembered process-wide under a lock. Tables are sorted by name for
 * binary search and are filled before the list is installed.
 */
#include "base/feature_list.h"

#include <algorithm>

#include "base/check.h"
#include "base/histogram_sink.h"
#include "base/metrics/field_trial.h"
#include "base/metrics/metrics_hashes.h"
#include "base/synchronization/lock.h"

namespace base {

namespace {

// Paired with the acquire and acq_rel orders below, so a thread that loads a newly installed list
// also sees the tables that were filled before it was installed.
std::atomic<FeatureList*> g_instance{nullptr};

// Sets `bit` in the feature's state word; true for the one caller that set
// it.
bool SetStateBit(const Feature& feature, uint32_t bit) {
  // fetch_or returns the word as it was before, so among threads that race on the same first
  // query, only the one that saw the bit clear gets true and records the sample.
  return (feature.state_word.fetch_or(bit, std::memory_order_relaxed) & bit) ==
         0;
}

void RecordNameHash(const char* histogram, const Feature& feature) {
  histogram_sink::RecordSparse(
      histogram, static_cast<int>(HashNameSha1Prefix32(feature.name)));
}

// A plain linear scan. A feature with no selectors (count 0) never matches, whatever the list's
// selector is.
bool SelectorListed(const Feature& feature, std::string_view selector) {
  for (size_t i = 0; i < feature.selector_count; ++i) {
    if (feature.selectors[i] == selector) return true;
  }
  return false;
}

// Requires `sorted` to be ordered by name. lower_bound finds the first entry not less than `name`,
// and the equality test rejects a near miss. Example: with entries {"A", "C"} and name "B", the
// search stops at "C", which does not match, so the result is null.
template <typename T>
const T* FindByName(const std::vector<T>& sorted, std::string_view name) {
  auto it = std::lower_bound(
      sorted.begin(), sorted.end(), name,
      [](const T& entry, std::string_view key) { return entry.name < key; });
  return it != sorted.end() && it->name == name ? &*it : nullptr;
}

// Keeps the vector sorted. A second entry with the same name replaces the first, so the last
// registration wins and names never repeat.
template <typename T>
void InsertSorted(std::vector<T>& sorted, T entry) {
  auto it = std::lower_bound(
      sorted.begin(), sorted.end(), entry.name,
      [](const T& e, const std::string& key) { return e.name < key; });
  if (it != sorted.end() && it->name == entry.name) {
    *it = std::move(entry);
  } else {
    sorted.insert(it, std::move(entry));
  }
}

struct EarlyAccess {
  Lock lock;
  const Feature* first = nullptr;  // guarded by lock
  bool with_allow_list = false;    // guarded by lock
};

// Allocated once and never deleted, so the lock and the recorded feature stay valid for the whole
// life of the process.
EarlyAccess& GetEarlyAccess() {
  static EarlyAccess* early_access = new EarlyAccess;
  return *early_access;
}

}  // namespace

// Draws a context from a process-wide counter and skips 0, because a fresh state word carries
// context 0. Example: when the counter stands at 65535, fetch_add returns 65535, and 65535 + 1
// cast to uint16_t gives 0, so the loop draws again and gets 1.
FeatureList::FeatureList() {
  static std::atomic<uint16_t> last_context{0};
  uint16_t context;
  do {
    context = static_cast<uint16_t>(
        last_context.fetch_add(1, std::memory_order_relaxed) + 1);
  } while (context == 0);
  caching_context_ = context;
}
FeatureList::~FeatureList() = default;

void FeatureList::RegisterOverride(std::string_view name, OverrideState state,
                                   FieldTrial* field_trial) {
  InsertSorted(overrides_, Override{std::string(name), state, field_trial});
}

// Also sets the feature's entry bit, which tells LookUpOverride to search entries_. No code here
// clears that bit, and IsEnabled CHECKs that a feature taking the early path has no entry.
void FeatureList::SetEntry(const Feature& feature, OverrideState state) {
  InsertSorted(entries_, Entry{feature.name, state});
  feature.state_word.fetch_or(Feature::kHasOverrideEntryBit,
                              std::memory_order_relaxed);
}

// Sorting here lets IsEarly use binary_search. Example: {"Zeta", "Alpha"} is stored as {"Alpha",
// "Zeta"}.
void FeatureList::SetEarlyAccessAllowList(std::vector<std::string> names) {
  std::sort(names.begin(), names.end());
  allow_list_ = std::move(names);
}

// With an empty allow list no feature is early. Otherwise every feature whose name the list does
// not hold is early.
bool FeatureList::IsEarly(const Feature& feature) const {
  return !allow_list_.empty() &&
         !std::binary_search(allow_list_.begin(), allow_list_.end(),
                             std::string_view(feature.name));
}

const FeatureList::Override*
FeatureList::FindOverride(std::string_view name) const {
  return FindByName(overrides_, name);
}

// static
bool FeatureList::IsEnabled(const Feature& feature) {
  CHECK(feature.name);
  // This histogram counts the first query of each feature, whichever path that query then takes.
  if (SetStateBit(feature, Feature::kAccessRecordedBit)) {
    RecordNameHash("Variations.FeatureAccess", feature);
  }
  const FeatureList* list = GetInstance();
  if (list && !list->IsEarly(feature)) {
    // Passing activate = true lets the query choose the field trial group and cache the answer in
    // the feature's word.
    const OverrideState state = list->LookUpOverride(feature, true);
    if (state != OVERRIDE_USE_DEFAULT) return state == OVERRIDE_ENABLE_FEATURE;
    // Reached only when no override applies. The two "unless selected" states compare the list's
    // selector with the feature's own selectors.
    switch (feature.default_state) {
    case FEATURE_DISABLED_BY_DEFAULT:
      return false;
    case FEATURE_ENABLED_BY_DEFAULT:
      return true;
    case FEATURE_DISABLED_UNLESS_SELECTED:
      return SelectorListed(feature, list->selector_);
    case FEATURE_ENABLED_UNLESS_SELECTED:
      return !SelectorListed(feature, list->selector_);
    }
    NOTREACHED();
  }
  // The query bypasses the list: an early access.
  CHECK(!feature.HasOverrideEntry());
  // The early path: no list is installed, or the allow list leaves the feature out. Each feature
  // adds at most one sample here.
  if (SetStateBit(feature, Feature::kEarlyAccessRecordedBit)) {
    RecordNameHash("Variations.FeatureAccessEarly", feature);
  }
  // with_allow_list tells the two early cases apart: it is true only when a list exists and its
  // allow list excluded the feature.
  EarlyFeatureAccessRecorder::Record(feature, /*with_allow_list=*/list &&
                                                  !list->allow_list_.empty());
  // With no list there is no selector to compare, so each of the two "enabled" kinds counts as on.
  return feature.default_state == FEATURE_ENABLED_BY_DEFAULT ||
         feature.default_state == FEATURE_ENABLED_UNLESS_SELECTED;
}

// static
FeatureList* FeatureList::GetInstance() {
  return g_instance.load(std::memory_order_acquire);
}

// static
FeatureList* FeatureList::SetInstanceForTesting(FeatureList* list) {
  return g_instance.exchange(list, std::memory_order_acq_rel);
}

// static
FieldTrial* FeatureList::GetFieldTrial(const Feature& feature) {
  // Never activates anything: it neither chooses a group nor caches a state. On the early path it
  // records the first early feature but adds no histogram sample.
  const FeatureList* list = GetInstance();
  if (list && !list->IsEarly(feature)) {
    const Override* entry = list->FindOverride(feature.name);
    return entry ? entry->field_trial : nullptr;
  }
  EarlyFeatureAccessRecorder::Record(feature, /*with_allow_list=*/list &&
                                                  !list->allow_list_.empty());
  return nullptr;
}

FeatureList::OverrideState FeatureList::LookUpOverride(const Feature& feature,
                                                       bool activate) const {
  // A single relaxed load of the word. Bits 0-15 hold the caching context, bits 16-23 the access
  // bits, and bits 24-31 the cached state.
  uint32_t word = feature.state_word.load(std::memory_order_relaxed);
  if (word & Feature::kHasOverrideEntryBit) {
    const Entry* entry = FindByName(entries_, feature.name);
    CHECK(entry);
    // A non-default entry wins over both the cache and the override table. A default entry falls
    // through to them.
    if (entry->state != OVERRIDE_USE_DEFAULT) return entry->state;
  }
  // This is a cache hit only for the list that wrote the word. Example: context 3 and state ENABLE
  // (2), with the access bit set, give 0x02010003; the low 16 bits are 3, so the cached state is
  // 0x02010003 >> 24, which is 2.
  if ((word & Feature::kCachingContextMask) == caching_context_) {
    return static_cast<OverrideState>(word >> Feature::kCachedStateShift);
  }
  OverrideState state = OVERRIDE_USE_DEFAULT;
  if (const Override* entry = FindOverride(feature.name)) {
    state = entry->state;
    if (activate && entry->field_trial) entry->field_trial->ChooseGroup();
  }
  // The state is cached only with activate set. When compare_exchange_weak fails it reloads
  // `word`, so the new value keeps any access bits set in the meantime.
  if (activate) {
    // Keeps the access bits (16-23) that other threads may set meanwhile.
    while (!feature.state_word.compare_exchange_weak(
        word,
        (static_cast<uint32_t>(state) << Feature::kCachedStateShift) |
            caching_context_ | (word & 0x00FF0000u),
        std::memory_order_relaxed)) {
    }
  }
  return state;
}

// static
void EarlyFeatureAccessRecorder::Record(const Feature& feature,
                                        bool with_allow_list) {
  // Only the first call stores anything: a later call returns early and keeps both the first
  // feature and its with_allow_list flag.
  EarlyAccess& early_access = GetEarlyAccess();
  AutoLock hold(early_access.lock);
  if (early_access.first) return;
  early_access.first = &feature;
  early_access.with_allow_list = with_allow_list;
}

// static
const Feature* EarlyFeatureAccessRecorder::GetFirstEarlyFeatureForTesting() {
  EarlyAccess& early_access = GetEarlyAccess();
  AutoLock hold(early_access.lock);
  return early_access.first;
}

}  // namespace base
