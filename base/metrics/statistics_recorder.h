// The process-wide registry of histograms: one histogram object per name and
// one canonical BucketRanges per distinct layout. Created by the first
// registration; it and everything it holds live until the process ends.
#ifndef BASE_METRICS_STATISTICS_RECORDER_H_
#define BASE_METRICS_STATISTICS_RECORDER_H_

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

namespace base {

class BucketRanges;
class HistogramBase;

class StatisticsRecorder {
 public:
  StatisticsRecorder() = delete;

  // Registers the histogram under its name hash and returns it; when the
  // hash is taken, deletes the given one and returns the registered one.
  static HistogramBase* RegisterOrDeleteDuplicate(HistogramBase* histogram);

  // The canonical object equal to `ranges`; a given object that is not
  // kept is deleted.
  static const BucketRanges* RegisterOrDeleteDuplicateRanges(
      const BucketRanges* ranges);

  // None before any registration.
  static HistogramBase* FindHistogram(uint64_t name_hash);
  static HistogramBase* FindHistogram(std::string_view name);

  static std::vector<HistogramBase*> GetHistograms();
  static size_t GetHistogramCount();

  // Whether a histogram whose name hash has these upper 32 bits may be
  // created. No record checker exists, so always true.
  static bool ShouldRecordHistogram(uint32_t name_hash_upper);
};

}  // namespace base

#endif  // BASE_METRICS_STATISTICS_RECORDER_H_
