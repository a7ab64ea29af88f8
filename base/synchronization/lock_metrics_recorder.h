// Samples of contended lock acquisitions. A thread whose name is on the
// allowed list gets a recorder; a small share of its contended acquisitions
// are timed into a ring of samples, which the thread's owner flushes into
// per-thread histograms "Scheduling.ContendedLockAcquisitionTime.<lock
// kind>.<thread name>" when the thread goes idle. A recorder is touched only
// by its own thread.
#ifndef BASE_SYNCHRONIZATION_LOCK_METRICS_RECORDER_H_
#define BASE_SYNCHRONIZATION_LOCK_METRICS_RECORDER_H_

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/rand_util.h"
#include "base/time/time.h"
#include "win32/kernel32/synch.h"
#include "win32/thread_annotations.h"
#include "win32/types.h"

namespace base {

class HistogramBase;

class LockMetricsRecorder {
 public:
  // A static record naming a kind of lock.
  struct SampleDescriptor {
    uint32_t id;
    const char* name;
  };
  // Every Lock acquisition is of this kind.
  static const SampleDescriptor kBaseLock;

  static constexpr size_t kMaxSamples = 512;
  static constexpr double kSamplingProbability = 0.001;

  LockMetricsRecorder(const LockMetricsRecorder&) = delete;
  LockMetricsRecorder& operator=(const LockMetricsRecorder&) = delete;
  ~LockMetricsRecorder();

  // Gives the current thread a recorder when the feature is on and the name
  // (which must not be empty) is on the allowed list; keeps an existing one.
  static void CreateForCurrentThreadIfAllowed(std::string_view thread_name);
  // The current thread's recorder; null when it has none or while its
  // thread-local state is being torn down.
  static LockMetricsRecorder* ForCurrentThread();

  // Waits for a contended Lock's platform lock, timing the wait as a
  // kBaseLock sample when the thread's recorder chooses to. Every Lock waits
  // through it (base/tier_hooks.cc installs it).
  static void AcquireContendedLock(win32::SRWLOCK* lock) TSA_ACQUIRE(*lock);

  // Whether to time this acquisition: never while flushing, else with the
  // sampling probability.
  bool ShouldRecord();
  // Stores the sample in the ring, overwriting the oldest once it is full.
  void RecordSample(TimeDelta duration, const SampleDescriptor* descriptor);
  // Reports the samples since the last flush (the latest kMaxSamples,
  // oldest first) to their histograms and empties the ring. Does nothing
  // when called while a flush runs.
  void Flush();

  std::string_view thread_name() const { return thread_name_; }
  win32::DWORD thread_id() const { return thread_id_; }

 private:
  struct Sample {
    TimeDelta duration;
    const SampleDescriptor* descriptor = nullptr;
  };

  explicit LockMetricsRecorder(std::string_view thread_name);

  HistogramBase* HistogramFor(const SampleDescriptor& descriptor);

  const std::string thread_name_;
  bool flushing_ = false;
  std::array<Sample, kMaxSamples> samples_;
  uint64_t count_ = 0;
  InsecureRandomGenerator generator_;
  // Sorted by descriptor id.
  std::vector<std::pair<uint32_t, HistogramBase*>> histograms_;
  const win32::DWORD thread_id_;
};

}  // namespace base

#endif  // BASE_SYNCHRONIZATION_LOCK_METRICS_RECORDER_H_
