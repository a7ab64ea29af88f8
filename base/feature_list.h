// Features: named switches compiled into the program with a default state.
// The program installs no feature list, so every feature answers with its
// default state and its first query is recorded as an early access.
#ifndef BASE_FEATURE_LIST_H_
#define BASE_FEATURE_LIST_H_

#include <atomic>
#include <cstdint>

namespace base {

enum FeatureState {
  FEATURE_DISABLED_BY_DEFAULT = 0,
  FEATURE_ENABLED_BY_DEFAULT = 1,
};

// Declare one per feature at namespace scope:
//   constinit Feature kMyFeature("MyFeature", FEATURE_ENABLED_BY_DEFAULT);
struct Feature {
  // Bits of the state word.
  static constexpr uint32_t kAccessRecordedBit = 1u << 16;
  static constexpr uint32_t kEarlyAccessRecordedBit = 1u << 17;
  static constexpr uint32_t kHasOverrideEntryBit = 1u << 18;

  constexpr Feature(const char* name, FeatureState default_state)
      : name(name), default_state(default_state) {}
  Feature(const Feature&) = delete;
  Feature& operator=(const Feature&) = delete;

  // Whether a feature list's entry table names the feature.
  bool HasOverrideEntry() const {
    return (state_word.load(std::memory_order_relaxed) &
            kHasOverrideEntryBit) != 0;
  }

  const char* const name;
  const FeatureState default_state;
  // Which access histograms were recorded, and a feature list's cache.
  mutable std::atomic<uint32_t> state_word{0};
};

class FieldTrial;

class FeatureList {
 public:
  FeatureList() = delete;

  // Whether the feature is on. The first query of each feature records the
  // SHA-1 name hash into "Variations.FeatureAccess" and, without a feature
  // list, into "Variations.FeatureAccessEarly".
  static bool IsEnabled(const Feature& feature);

  // The process-wide feature list: none in this program.
  static FeatureList* GetInstance();

  // The field trial that overrides the feature: none without a list (the
  // query counts as an early access).
  static FieldTrial* GetFieldTrial(const Feature& feature);
};

// Remembers the first feature queried before a feature list existed.
class EarlyFeatureAccessRecorder {
 public:
  static void Record(const Feature& feature, bool with_allow_list);
  static const Feature* GetFirstEarlyFeatureForTesting();
};

}  // namespace base

#endif  // BASE_FEATURE_LIST_H_
