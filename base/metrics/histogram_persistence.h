// Where the histogram factory places new histograms when the process keeps
// its histograms in persistent memory, and where the statistics recorder
// finds histograms that other users of that memory added. While no store
// is installed every histogram lives on the heap.
#ifndef BASE_METRICS_HISTOGRAM_PERSISTENCE_H_
#define BASE_METRICS_HISTOGRAM_PERSISTENCE_H_

#include <cstdint>
#include <memory>
#include <string_view>

#include "base/metrics/histogram_base.h"

namespace base {

class BucketRanges;

class PersistentHistogramStore {
 public:
  virtual ~PersistentHistogramStore() = default;

  // A new histogram of the kind whose samples live in the store, and the
  // reference of its record in `reference`; null when the store cannot
  // hold it (full or damaged), and the factory then builds it on the heap.
  // `ranges` is canonical (null for the sparse kind).
  virtual std::unique_ptr<HistogramBase> CreateHistogramRecord(
      HistogramType type, std::string_view name, uint64_t name_hash,
      HistogramBase::Sample minimum, HistogramBase::Sample maximum,
      const BucketRanges* ranges, int32_t flags, uint32_t* reference) = 0;

  // Publishes the record when its histogram was the one registered, and
  // abandons it otherwise.
  virtual void FinishHistogramRecord(uint32_t reference, bool registered) = 0;

  // Registers the histograms that appeared in the store since the last
  // call.
  virtual void ImportHistograms() = 0;
};

// The process's store, or null. Set at most once, early, and never freed.
PersistentHistogramStore* GetPersistentHistogramStore();
void SetPersistentHistogramStore(PersistentHistogramStore* store);

}  // namespace base

#endif  // BASE_METRICS_HISTOGRAM_PERSISTENCE_H_
