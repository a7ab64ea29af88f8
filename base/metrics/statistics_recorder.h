// The process-wide registry of histograms: one histogram object per name and
// one canonical BucketRanges per distinct layout. Created by the first
// registration; it and everything it holds live until the process ends.
#ifndef BASE_METRICS_STATISTICS_RECORDER_H_
#define BASE_METRICS_STATISTICS_RECORDER_H_

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace base {

class BucketRanges;
class HistogramBase;

class StatisticsRecorder {
 public:
  using Histograms = std::vector<HistogramBase*>;
  // Told of every sample of every histogram, when installed.
  using GlobalSampleCallback = void (*)(std::string_view name,
                                        uint64_t name_hash, int32_t sample,
                                        std::optional<uint64_t> event_id);

  StatisticsRecorder() = delete;

  // Registers the histogram under its name hash and returns it; when the
  // hash is taken, deletes the given one and returns the registered one.
  static HistogramBase* RegisterOrDeleteDuplicate(HistogramBase* histogram);

  // The canonical object equal to `ranges`; a given object that is not
  // kept is deleted.
  static const BucketRanges*
  RegisterOrDeleteDuplicateRanges(const BucketRanges* ranges);

  // Every canonical layout.
  static std::vector<const BucketRanges*> GetBucketRanges();

  // None before any registration. Histograms that other users of the
  // persistent store added are imported first.
  static HistogramBase* FindHistogram(uint64_t name_hash);
  static HistogramBase* FindHistogram(std::string_view name);

  // The registered histograms, without the persistent ones unless
  // `include_persistent`, and without those having any `excluded_flags`.
  static Histograms GetHistograms(bool include_persistent = true,
                                  uint16_t excluded_flags = 0);
  static size_t GetHistogramCount();

  // The histograms whose names contain `query` (all for an empty one);
  // without case sensitivity, letters compare as upper case.
  static Histograms WithName(Histograms histograms, std::string_view query,
                             bool case_sensitive = true);
  // Sorted by name, byte-wise.
  static Histograms Sort(Histograms histograms);

  // A title line, then the text form of every histogram whose name
  // contains `query`, sorted by name, each followed by an empty line.
  static void WriteGraph(std::string_view query, std::string* output);

  // Whether a histogram whose name hash has these upper 32 bits may be
  // created. No record checker exists, so always true.
  static bool ShouldRecordHistogram(uint32_t name_hash_upper);

  // The hooks that histograms read when they record; nothing in the
  // program installs a callback or an observer.
  static bool have_active_callbacks();
  static GlobalSampleCallback global_sample_callback();
  static void FindAndRunHistogramCallbacks(std::string_view name,
                                           uint64_t name_hash, int32_t sample,
                                           std::optional<uint64_t> event_id);
};

}  // namespace base

#endif  // BASE_METRICS_STATISTICS_RECORDER_H_
