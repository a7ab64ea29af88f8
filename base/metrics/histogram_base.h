// The common base of every histogram kind. A histogram counts integer
// samples under a name; histograms are created once per name by their
// factories, registered with the StatisticsRecorder and never destroyed.
// Each keeps two sample containers: samples recorded since the last delta
// (unlogged) and samples already handed out as deltas (logged).
#ifndef BASE_METRICS_HISTOGRAM_BASE_H_
#define BASE_METRICS_HISTOGRAM_BASE_H_

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <string_view>

#include "base/metrics/histogram_samples.h"
#include "base/time/time.h"
#include "base/values.h"

namespace base {

class Pickle;
class PickleIterator;

enum HistogramType {
  HISTOGRAM = 0,
  LINEAR_HISTOGRAM = 1,
  BOOLEAN_HISTOGRAM = 2,
  CUSTOM_HISTOGRAM = 3,
  SPARSE_HISTOGRAM = 4,
  DUMMY_HISTOGRAM = 5,
};

// "HISTOGRAM", "LINEAR_HISTOGRAM", ...; any other code stops the process.
const char* HistogramTypeToString(HistogramType type);

// A copy of the name that lives until the process ends; one per name.
std::string_view GetPermanentName(std::string_view name);

class HistogramBase {
 public:
  using Sample = int32_t;
  using Count = int32_t;

  // Never a bucket start: the upper boundary of every last bucket.
  static constexpr Sample kSampleType_MAX = std::numeric_limits<Sample>::max();

  enum Flags : uint16_t {
    kNoFlags = 0,
    kTargetedFlag = 0x1,
    kCallbackExistsFlag = 0x20,
    kIsPersistentFlag = 0x40,
    kExcludeFromDumpFlag = 0x80,
  };

  // What FindCorruption finds, as a bit set.
  enum Inconsistency : uint32_t {
    kNoInconsistencies = 0x0,
    kRangeChecksumError = 0x1,
    kBucketOrderError = 0x2,
    kCountHighError = 0x4,
    kCountLowError = 0x8,
  };

  // |value| clamped to the range of a sample.
  static constexpr Sample ClampToSample(int64_t value) {
    return value < std::numeric_limits<Sample>::min()
               ? std::numeric_limits<Sample>::min()
           : value > std::numeric_limits<Sample>::max()
               ? std::numeric_limits<Sample>::max()
               : static_cast<Sample>(value);
  }

  HistogramBase(const HistogramBase&) = delete;
  HistogramBase& operator=(const HistogramBase&) = delete;
  virtual ~HistogramBase();

  std::string_view histogram_name() const { return name_; }

  // Atomic OR into the flags.
  void SetFlags(uint16_t flags);
  bool HasFlags(uint16_t flags) const;
  uint16_t flags() const { return flags_.load(std::memory_order_relaxed); }

  virtual uint64_t name_hash() const = 0;
  virtual HistogramType GetHistogramType() const = 0;
  virtual bool HasConstructionArguments(Sample minimum, Sample maximum,
                                        size_t bucket_count) const = 0;

  void Add(Sample value) { AddCount(value, 1); }
  // `count` must be at least 1.
  virtual void AddCount(Sample value, int count) = 0;
  void AddBoolean(bool value) { Add(value ? 1 : 0); }
  // The duration in whole milliseconds (truncated toward zero), clamped to
  // the sample range.
  void AddTimeMilliseconds(TimeDelta duration);
  // The duration in microseconds, clamped to the sample range, and only
  // while the tick clock is high-resolution: a coarse clock would record
  // noise.
  void AddTimeMicrosecondsIfHighResolution(TimeDelta duration);

  // Merges samples into the unlogged ones.
  virtual void AddSamples(const HistogramSamples& samples) = 0;
  // Merges the pickle form of samples; false when they do not fit.
  virtual bool AddSamplesFromPickle(PickleIterator* iterator) = 0;

  // The Inconsistency bits of a snapshot of this histogram.
  virtual uint32_t FindCorruption(const HistogramSamples& samples) const;

  // Everything recorded so far (unlogged and logged).
  virtual std::unique_ptr<HistogramSamples> SnapshotSamples() const = 0;
  // The samples not yet handed out as deltas; leaves them unlogged.
  virtual std::unique_ptr<HistogramSamples> SnapshotUnloggedSamples() const = 0;
  // Moves samples from unlogged to logged (after SnapshotUnloggedSamples).
  virtual void MarkSamplesAsLogged(const HistogramSamples& samples) = 0;
  // Moves the unlogged samples to the logged ones and returns them.
  virtual std::unique_ptr<HistogramSamples> SnapshotDelta() = 0;
  // The unlogged samples, leaving everything unchanged: for the last
  // report before the process ends.
  virtual std::unique_ptr<HistogramSamples> SnapshotFinalDelta() const = 0;

  // The header line, a newline and the body of the text form.
  void WriteAscii(std::string* output) const;
  // "name", "header" and "body".
  virtual Value::Dict ToGraphDict() const;
  // The construction arguments: "type" and, for bucketed kinds, "min",
  // "max" and "bucket_count".
  virtual Value::Dict GetParameters() const = 0;

  // The name, flags and layout (see SerializeInfoImpl).
  void SerializeInfo(Pickle* pickle) const;

 protected:
  // A name over 65535 bytes is cut; the text must outlive the histogram.
  explicit HistogramBase(std::string_view name);

  virtual void SerializeInfoImpl(Pickle* pickle) const = 0;

  // Tells the global sample callback and this name's observers, when any.
  void FindAndRunCallbacks(Sample sample) const;

 private:
  std::string_view name_;
  std::atomic<uint16_t> flags_{0};
};

}  // namespace base

#endif  // BASE_METRICS_HISTOGRAM_BASE_H_
