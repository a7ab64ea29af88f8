// Field-trial records kept in a persistent memory segment, which another
// process can map and read.
#ifndef BASE_METRICS_FIELD_TRIAL_SEGMENT_H_
#define BASE_METRICS_FIELD_TRIAL_SEGMENT_H_

#include "base/metrics/field_trial.h"

namespace base {

class PersistentMemoryAllocator;

class PersistentFieldTrialSegment : public FieldTrialSegment {
 public:
  // `allocator` must outlive the segment.
  explicit PersistentFieldTrialSegment(PersistentMemoryAllocator* allocator);
  ~PersistentFieldTrialSegment() override;

  bool IsReadOnly() const override;
  uint32_t AllocateRecord(size_t size) override;
  std::span<uint8_t> ResolveRecord(uint32_t reference) override;
  void PublishRecord(uint32_t reference) override;

 private:
  PersistentMemoryAllocator* const allocator_;
};

}  // namespace base

#endif  // BASE_METRICS_FIELD_TRIAL_SEGMENT_H_
