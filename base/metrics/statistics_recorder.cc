/*
 * Keeps the process-wide registry behind one global lock. The registry is a map from name hash to
 * histogram plus a set of canonical bucket layouts, created on first registration and never freed.
 * The registration functions insert a new entry or return the existing one, and delete the losing
 * object after the lock is released. Lookups first import histograms from the persistent store,
 * then read under the lock. The listing helpers filter, match by name and sort copies of the
 * pointer vector, and WriteGraph chains them into a text dump.
 */
#include "base/metrics/statistics_recorder.h"

#include <algorithm>
#include <atomic>
#include <unordered_map>
#include <unordered_set>

#include "base/at_exit.h"
#include "base/check.h"
#include "base/logging.h"
#include "base/metrics/bucket_ranges.h"
#include "base/metrics/histogram_base.h"
#include "base/metrics/histogram_persistence.h"
#include "base/metrics/metrics_hashes.h"
#include "base/synchronization/lock.h"

namespace base {

namespace {

// The canonical layouts: equal checksums first, then equal boundaries.
struct RangesHash {
  // Layouts with equal boundaries have equal checksums, so they hash alike. RangesEqual then
  // compares the boundaries to settle checksum collisions.
  size_t operator()(const BucketRanges* ranges) const {
    return ranges->checksum();
  }
};
struct RangesEqual {
  bool operator()(const BucketRanges* a, const BucketRanges* b) const {
    return a->Equals(*b);
  }
};

// Nothing removes entries from either container, so every pointer handed out stays valid for the
// life of the process.
struct Registry {
  std::unordered_map<uint64_t, HistogramBase*> histograms;
  std::unordered_set<const BucketRanges*, RangesHash, RangesEqual> ranges;
};

// Being constinit, the lock is ready before any dynamic initializer, so registration from static
// initialization is possible.
constinit Lock g_recorder_lock;
Registry* g_registry = nullptr;       // guarded by g_recorder_lock
bool g_vlog_dump_registered = false;  // guarded by g_recorder_lock

// These are read with relaxed ordering and without the lock, on every recording path that checks
// them.
std::atomic<bool> g_have_active_callbacks{false};
std::atomic<StatisticsRecorder::GlobalSampleCallback> g_global_callback{
    nullptr};

void DumpHistogramsToVlog(void*) {
  std::string output;
  // The empty query selects every histogram.
  StatisticsRecorder::WriteGraph("", &output);
  // One record, at the line where the dump has always been reported.
  if (VLOG_IS_ON(1)) logging::LogMessage(__FILE__, 631, -1).stream() << output;
}

Registry& GetOrCreateRegistryLocked() {
  if (!g_registry) {
    g_registry = new Registry;
    // The text dump at exit, when verbose logging asks for it.
    if (!g_vlog_dump_registered && VLOG_IS_ON(1)) {
      g_vlog_dump_registered = true;
      AtExitManager::RegisterCallback(&DumpHistogramsToVlog, nullptr);
    }
  }
  return *g_registry;
}

void ImportPersistentHistograms() {
  // Runs before the lock is taken, so the lookups that follow see histograms other store users
  // added.
  if (PersistentHistogramStore* store = GetPersistentHistogramStore())
    store->ImportHistograms();
}

char ToUpperAscii(char c) {
  // Only ASCII letters are folded. Other bytes, including non-ASCII ones, must match exactly.
  return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}

}  // namespace

// static
HistogramBase*
StatisticsRecorder::RegisterOrDeleteDuplicate(HistogramBase* histogram) {
  CHECK(histogram);
  HistogramBase* registered;
  {
    AutoLock hold(g_recorder_lock);
    // `try_emplace` leaves an existing entry untouched, so `it->second` is the winner either way.
    auto [it, inserted] = GetOrCreateRegistryLocked().histograms.try_emplace(
        histogram->name_hash(), histogram);
    registered = it->second;
  }
  // Destructors never run under the lock.
  if (registered != histogram) delete histogram;
  return registered;
}

// static
const BucketRanges* StatisticsRecorder::RegisterOrDeleteDuplicateRanges(
    const BucketRanges* ranges) {
  CHECK(ranges);
  const BucketRanges* canonical;
  {
    AutoLock hold(g_recorder_lock);
    // `insert` returns the equal element already in the set if there is one. Otherwise `ranges`
    // itself becomes canonical.
    canonical = *GetOrCreateRegistryLocked().ranges.insert(ranges).first;
  }
  if (canonical != ranges) delete ranges;
  return canonical;
}

// static
std::vector<const BucketRanges*> StatisticsRecorder::GetBucketRanges() {
  AutoLock hold(g_recorder_lock);
  if (!g_registry) return {};
  // The order of the set is unspecified.
  return {g_registry->ranges.begin(), g_registry->ranges.end()};
}

// static
HistogramBase* StatisticsRecorder::FindHistogram(uint64_t name_hash) {
  ImportPersistentHistograms();
  AutoLock hold(g_recorder_lock);
  if (!g_registry) return nullptr;
  auto it = g_registry->histograms.find(name_hash);
  return it == g_registry->histograms.end() ? nullptr : it->second;
}

// static
HistogramBase* StatisticsRecorder::FindHistogram(std::string_view name) {
  return FindHistogram(HashHistogramName(name));
}

// static
StatisticsRecorder::Histograms
StatisticsRecorder::GetHistograms(bool include_persistent,
                                  uint16_t excluded_flags) {
  ImportPersistentHistograms();
  Histograms result;
  AutoLock hold(g_recorder_lock);
  if (!g_registry) return result;
  result.reserve(g_registry->histograms.size());
  for (const auto& [hash, histogram] : g_registry->histograms) {
    const uint16_t flags = histogram->flags();
    // The persistent flag decides this filter; histograms created on the heap have it cleared.
    if (!include_persistent && (flags & HistogramBase::kIsPersistentFlag))
      continue;
    // Having any one of the excluded bits is enough to drop a histogram.
    if (flags & excluded_flags) continue;
    result.push_back(histogram);
  }
  return result;
}

// static
size_t StatisticsRecorder::GetHistogramCount() {
  AutoLock hold(g_recorder_lock);
  return g_registry ? g_registry->histograms.size() : 0;
}

// static
StatisticsRecorder::Histograms
StatisticsRecorder::WithName(Histograms histograms, std::string_view query,
                             bool case_sensitive) {
  // An empty query keeps every histogram, which WriteGraph relies on for its full dump.
  if (query.empty()) return histograms;
  auto contains = [&](std::string_view name) {
    if (case_sensitive) return name.find(query) != std::string_view::npos;
    // For example, with case sensitivity off, the query "timer" matches "Test.Timer.Short".
    return std::search(name.begin(), name.end(), query.begin(), query.end(),
                       [](char a, char b) {
                         return ToUpperAscii(a) == ToUpperAscii(b);
                       }) != name.end();
  };
  std::erase_if(histograms, [&](const HistogramBase* histogram) {
    return !contains(histogram->histogram_name());
  });
  return histograms;
}

// static
StatisticsRecorder::Histograms StatisticsRecorder::Sort(Histograms histograms) {
  std::sort(histograms.begin(), histograms.end(),
            [](const HistogramBase* a, const HistogramBase* b) {
              // Comparison is byte-wise, so "Test.B" sorts before "Test.a".
              return a->histogram_name() < b->histogram_name();
            });
  return histograms;
}

// static
void StatisticsRecorder::WriteGraph(std::string_view query,
                                    std::string* output) {
  if (query.empty()) {
    *output += "Collections of all histograms\n";
  } else {
    *output += "Collections of histograms for ";
    output->append(query);
    *output += '\n';
  }
  // Persistent histograms are included, and those flagged for exclusion from dumps are left out.
  for (const HistogramBase* histogram : Sort(WithName(
           GetHistograms(true, HistogramBase::kExcludeFromDumpFlag), query))) {
    histogram->WriteAscii(output);
    *output += '\n';
  }
}

// static
bool StatisticsRecorder::ShouldRecordHistogram(uint32_t) { return true; }

// static
bool StatisticsRecorder::have_active_callbacks() {
  // Relaxed ordering is enough, as the flag guards no other data that is read with it.
  return g_have_active_callbacks.load(std::memory_order_relaxed);
}

// static
StatisticsRecorder::GlobalSampleCallback
StatisticsRecorder::global_sample_callback() {
  return g_global_callback.load(std::memory_order_relaxed);
}

// static
void StatisticsRecorder::FindAndRunHistogramCallbacks(std::string_view,
                                                      uint64_t, int32_t,
                                                      std::optional<uint64_t>) {
  // No observer can be registered in this program, so there is nobody to
  // notify; a histogram reaches here only with kCallbackExistsFlag, which
  // only a registration would set.
}

}  // namespace base
