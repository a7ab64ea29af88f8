// Receives the samples of one profile and its end. Supplied by whoever
// creates a profiler.
#ifndef BASE_PROFILER_PROFILE_BUILDER_H_
#define BASE_PROFILER_PROFILE_BUILDER_H_

#include <vector>

#include "base/profiler/metadata_recorder.h"
#include "base/profiler/sample_frame.h"
#include "base/time/time.h"

namespace base {

class ModuleCache;

class ProfileBuilder {
 public:
  virtual ~ProfileBuilder() = default;

  // The cache that attaches modules to this profile's frames.
  virtual ModuleCache* GetModuleCache() = 0;

  // Called while the sampled thread is stopped: read the metadata of the
  // sample without taking locks or allocating.
  virtual void RecordMetadata(
      const MetadataRecorder::MetadataProvider& /*metadata_provider*/) {}

  // Metadata for the whole profile.
  virtual void
  ApplyMetadataRetrospectively(TimeTicks /*period_start*/,
                               TimeTicks /*period_end*/,
                               const MetadataRecorder::Item& /*item*/) {}
  virtual void AddProfileMetadata(const MetadataRecorder::Item& /*item*/) {}

  // One sample; an empty frame list for a sample that could not be taken.
  virtual void OnSampleCompleted(std::vector<SampleFrame> frames,
                                 TimeTicks sample_timestamp) = 0;

  virtual void OnProfileCompleted(TimeDelta profile_duration,
                                  TimeDelta sampling_period) = 0;
};

}  // namespace base

#endif  // BASE_PROFILER_PROFILE_BUILDER_H_
