#include "base/metrics/statistics_recorder.h"

#include <unordered_map>

#include "base/check.h"
#include "base/metrics/bucket_ranges.h"
#include "base/metrics/histogram_base.h"
#include "base/metrics/metrics_hashes.h"
#include "base/synchronization/lock.h"

namespace base {

namespace {

struct Registry {
  std::unordered_map<uint64_t, HistogramBase*> histograms;
  // Keyed by checksum; equal layouts have equal checksums.
  std::unordered_multimap<uint32_t, const BucketRanges*> ranges;
};

constinit Lock g_recorder_lock;

Lock& RecorderLock() { return g_recorder_lock; }

Registry* g_registry = nullptr;  // guarded by RecorderLock()

Registry& GetOrCreateRegistryLocked() {
  if (!g_registry) g_registry = new Registry;
  return *g_registry;
}

}  // namespace

// static
HistogramBase* StatisticsRecorder::RegisterOrDeleteDuplicate(
    HistogramBase* histogram) {
  CHECK(histogram);
  HistogramBase* registered;
  {
    AutoLock hold(RecorderLock());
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
  const BucketRanges* canonical = nullptr;
  {
    AutoLock hold(RecorderLock());
    auto& all = GetOrCreateRegistryLocked().ranges;
    auto [begin, end] = all.equal_range(ranges->checksum());
    for (auto it = begin; it != end && !canonical; ++it) {
      if (it->second->Equals(*ranges)) canonical = it->second;
    }
    if (!canonical) {
      all.emplace(ranges->checksum(), ranges);
      canonical = ranges;
    }
  }
  if (canonical != ranges) delete ranges;
  return canonical;
}

// static
HistogramBase* StatisticsRecorder::FindHistogram(uint64_t name_hash) {
  AutoLock hold(RecorderLock());
  if (!g_registry) return nullptr;
  auto it = g_registry->histograms.find(name_hash);
  return it == g_registry->histograms.end() ? nullptr : it->second;
}

// static
HistogramBase* StatisticsRecorder::FindHistogram(std::string_view name) {
  return FindHistogram(HashHistogramName(name));
}

// static
std::vector<HistogramBase*> StatisticsRecorder::GetHistograms() {
  std::vector<HistogramBase*> result;
  AutoLock hold(RecorderLock());
  if (!g_registry) return result;
  result.reserve(g_registry->histograms.size());
  for (const auto& [hash, histogram] : g_registry->histograms)
    result.push_back(histogram);
  return result;
}

// static
size_t StatisticsRecorder::GetHistogramCount() {
  AutoLock hold(RecorderLock());
  return g_registry ? g_registry->histograms.size() : 0;
}

// static
bool StatisticsRecorder::ShouldRecordHistogram(uint32_t) {
  return true;
}

}  // namespace base
