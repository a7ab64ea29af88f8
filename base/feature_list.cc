#include "base/feature_list.h"

#include "base/check.h"
#include "base/histogram_sink.h"
#include "base/metrics/metrics_hashes.h"
#include "base/synchronization/lock.h"

namespace base {

namespace {

// Sets `bit` in the feature's state word; true for the one caller that set
// it.
bool SetStateBit(const Feature& feature, uint32_t bit) {
  return (feature.state_word.fetch_or(bit, std::memory_order_relaxed) &
          bit) == 0;
}

struct EarlyAccess {
  Lock lock;
  const Feature* first = nullptr;  // guarded by lock
  bool with_allow_list = false;    // guarded by lock
};

EarlyAccess& GetEarlyAccess() {
  static EarlyAccess* early_access = new EarlyAccess;
  return *early_access;
}

}  // namespace

// static
bool FeatureList::IsEnabled(const Feature& feature) {
  CHECK(feature.name);
  if (SetStateBit(feature, Feature::kAccessRecordedBit)) {
    histogram_sink::RecordSparse(
        "Variations.FeatureAccess",
        static_cast<int>(HashNameSha1Prefix32(feature.name)));
  }
  // No feature list exists, so every query is an early one.
  CHECK(!feature.HasOverrideEntry());
  if (SetStateBit(feature, Feature::kEarlyAccessRecordedBit)) {
    histogram_sink::RecordSparse(
        "Variations.FeatureAccessEarly",
        static_cast<int>(HashNameSha1Prefix32(feature.name)));
  }
  EarlyFeatureAccessRecorder::Record(feature, /*with_allow_list=*/false);
  return feature.default_state == FEATURE_ENABLED_BY_DEFAULT;
}

// static
FeatureList* FeatureList::GetInstance() { return nullptr; }

// static
FieldTrial* FeatureList::GetFieldTrial(const Feature& feature) {
  EarlyFeatureAccessRecorder::Record(feature, /*with_allow_list=*/false);
  return nullptr;
}

// static
void EarlyFeatureAccessRecorder::Record(const Feature& feature,
                                        bool with_allow_list) {
  EarlyAccess& early_access = GetEarlyAccess();
  AutoLock hold(early_access.lock);
  if (early_access.first) return;
  early_access.first = &feature;
  early_access.with_allow_list = with_allow_list;
}

// static
const Feature* EarlyFeatureAccessRecorder::GetFirstEarlyFeatureForTesting() {
  EarlyAccess& early_access = GetEarlyAccess();
  AutoLock hold(early_access.lock);
  return early_access.first;
}

}  // namespace base
