// Histogram samples from the tiers of base below metrics. Those tiers may
// not call metrics; metrics installs its recording functions here when the
// program starts (base/tier_hooks.cc), so each call below records exactly as
// the metrics function of the same name. Without them, samples are dropped.
#ifndef BASE_HISTOGRAM_SINK_H_
#define BASE_HISTOGRAM_SINK_H_

namespace base::histogram_sink {

using ExactLinearFunction = void (*)(const char* name, int sample,
                                     int exclusive_max);
using SparseFunction = void (*)(const char* name, int sample);

void SetFunctions(ExactLinearFunction exact_linear, SparseFunction sparse);

// As RecordExactLinearHistogram and RecordSparseHistogram.
void RecordExactLinear(const char* name, int sample, int exclusive_max);
void RecordSparse(const char* name, int sample);

}  // namespace base::histogram_sink

#endif  // BASE_HISTOGRAM_SINK_H_
