/*
 * Gives threads on the allowed list a recorder kept in a thread-local slot, and turns timed
 * contended-lock samples into histograms. CreateForCurrentThreadIfAllowed checks the feature and
 * the list, raises a process-wide flag and fills the slot; ForCurrentThread returns that slot, but
 * null before any thread has made a recorder or once its own thread has begun tearing down.
 * RecordSample writes into a fixed ring indexed by the running count, and Flush replays the ring
 * oldest first into histograms found, or made on first use, by descriptor id. A thread-local
 * deleter destroys the recorder when the thread exits.
 */
#include "base/synchronization/lock_metrics_recorder.h"

#include <algorithm>
#include <atomic>

#include "base/check.h"
#include "base/feature_list.h"
#include "base/metrics/field_trial_params.h"
#include "base/metrics/histogram.h"
#include "base/strings/strcat.h"
#include "base/strings/string_split.h"
#include "win32/kernel32/handles.h"

namespace base {

namespace {

constexpr char kHistogramPrefix[] = "Scheduling.ContendedLockAcquisitionTime.";

constinit Feature kRecordLockAcquisitionTime("RecordLockAcquisitionTime",
                                             FEATURE_ENABLED_BY_DEFAULT);

// The value is read on the first call and kept in a function-local static, so every later call
// returns that first value.
std::string CachedAllowedThreads(const FeatureParam<std::string>& param) {
  static const std::string value = GetFeatureParamValue(param);
  return value;
}

// The default names two threads this program never starts.
const FeatureParam<std::string> kAllowedThreads{
    &kRecordLockAcquisitionTime, "RecordLockAcquisitionTimeAllowedThreads",
    "RendererMain,Compositor", &CachedAllowedThreads};

// Set once the first recorder was made; until then no thread looks at its
// slot.
std::atomic<bool> g_slot_created{false};

// The slot itself is trivially destructible, so it stays readable while the
// thread's other per-thread objects are destroyed; the deleter empties it.
thread_local LockMetricsRecorder* t_recorder = nullptr;
// Raised by the deleter before it deletes the recorder; from then on the thread gets no new
// recorder and ForCurrentThread returns null.
thread_local bool t_tearing_down = false;

struct RecorderDeleter {
  // Calling Arm makes this thread construct its t_deleter, so the deleter's destructor runs when
  // the thread exits.
  void Arm() {}
  ~RecorderDeleter() {
    t_tearing_down = true;
    delete std::exchange(t_recorder, nullptr);
  }
};
thread_local RecorderDeleter t_deleter;

}  // namespace

const LockMetricsRecorder::SampleDescriptor LockMetricsRecorder::kBaseLock = {
    0, "BaseLock"};

LockMetricsRecorder::LockMetricsRecorder(std::string_view thread_name)
    : thread_name_(thread_name), thread_id_(win32::GetCurrentThreadId()) {}

LockMetricsRecorder::~LockMetricsRecorder() = default;

// static
void LockMetricsRecorder::CreateForCurrentThreadIfAllowed(
    std::string_view thread_name) {
  CHECK(!thread_name.empty());
  if (!FeatureList::IsEnabled(kRecordLockAcquisitionTime)) return;
  // Split once per process, trimmed, with empty entries dropped. The match is exact and
  // case-sensitive, so "rendererMain" and "RendererMain2" find nothing.
  static const std::vector<std::string> allowed =
      SplitString(kAllowedThreads.GetString(), ",",
                  WhitespaceHandling::kTrimWhitespace,
                  SplitResult::kSplitWantNonEmpty);
  if (std::find(allowed.begin(), allowed.end(), thread_name) == allowed.end())
    return;
  g_slot_created.store(true, std::memory_order_release);
  // A thread that already has a recorder keeps it, along with its first name, even when a later
  // call passes another allowed name.
  if (t_tearing_down || t_recorder) return;
  t_deleter.Arm();
  t_recorder = new LockMetricsRecorder(thread_name);
}

// static
LockMetricsRecorder* LockMetricsRecorder::ForCurrentThread() {
  if (!g_slot_created.load(std::memory_order_acquire) || t_tearing_down)
    return nullptr;
  return t_recorder;
}

bool LockMetricsRecorder::ShouldRecord() {
  return !flushing_ && generator_.ShouldSample(kSamplingProbability);
}

void LockMetricsRecorder::RecordSample(TimeDelta duration,
                                       const SampleDescriptor* descriptor) {
  // For example, the 600th sample (count_ 599) goes to slot 599 % 512 = 87 and overwrites the
  // 88th.
  samples_[count_ % kMaxSamples] = {duration, descriptor};
  ++count_;
}

HistogramBase* LockMetricsRecorder::HistogramFor(
    const SampleDescriptor& descriptor) {
  // Binary search by id; inserting at the same iterator keeps the vector sorted.
  auto it = std::lower_bound(
      histograms_.begin(), histograms_.end(), descriptor.id,
      [](const auto& entry, uint32_t id) { return entry.first < id; });
  if (it != histograms_.end() && it->first == descriptor.id) return it->second;
  HistogramBase* histogram = Histogram::FactoryGet(
      StrCat({kHistogramPrefix, descriptor.name, ".", thread_name_}), 1,
      1000000, 100, HistogramBase::kTargetedFlag);
  histograms_.insert(it, {descriptor.id, histogram});
  return histogram;
}

void LockMetricsRecorder::Flush() {
  if (flushing_) return;
  // While this is set, ShouldRecord returns false, so locks that the histogram code takes here are
  // never sampled into the ring being read.
  flushing_ = true;
  const size_t samples = static_cast<size_t>(
      std::min<uint64_t>(count_, kMaxSamples));
  // For 600 samples: 512 are read, starting at slot 600 % 512 = 88, which holds the 89th sample;
  // the last one read is the 600th. Below a full ring, reading starts at slot 0.
  const size_t oldest =
      count_ < kMaxSamples ? 0 : static_cast<size_t>(count_ % kMaxSamples);
  for (size_t i = 0; i < samples; ++i) {
    const Sample& sample = samples_[(oldest + i) % kMaxSamples];
    HistogramFor(*sample.descriptor)
        ->AddTimeMicrosecondsIfHighResolution(sample.duration);
  }
  // Only the count is reset; the stale slots are skipped on the next flush because it reads just
  // the first count_ samples.
  count_ = 0;
  flushing_ = false;
}

}  // namespace base
