// Features: named switches compiled into the program with a default state.
// A process-wide feature list may override them by name and tie them to
// field trials; the program installs none, so every feature answers with its
// default state and its first query is recorded as an early access.
#ifndef BASE_FEATURE_LIST_H_
#define BASE_FEATURE_LIST_H_

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace base {

enum FeatureState {
  FEATURE_DISABLED_BY_DEFAULT = 0,
  FEATURE_ENABLED_BY_DEFAULT = 1,
  // Enabled unless the feature list's selector is in the feature's list.
  FEATURE_ENABLED_UNLESS_SELECTED = 2,
  // Disabled unless the feature list's selector is in the feature's list.
  FEATURE_DISABLED_UNLESS_SELECTED = 3,
};

// Declare one per feature at namespace scope:
//   constinit Feature kMyFeature("MyFeature", FEATURE_ENABLED_BY_DEFAULT);
struct Feature {
  // Bits of the state word: 0-15 the caching context of the cached override
  // state in bits 24-31.
  static constexpr uint32_t kCachingContextMask = 0xFFFF;
  static constexpr uint32_t kAccessRecordedBit = 1u << 16;
  static constexpr uint32_t kEarlyAccessRecordedBit = 1u << 17;
  static constexpr uint32_t kHasOverrideEntryBit = 1u << 18;
  static constexpr int kCachedStateShift = 24;

  constexpr Feature(const char* name, FeatureState default_state)
      : name(name), default_state(default_state) {}
  // For the two "unless selected" states: `selectors` must outlive the
  // feature (a static array).
  constexpr Feature(const char* name, FeatureState default_state,
                    std::span<const std::string_view> selectors)
      : name(name), default_state(default_state), selectors(selectors.data()),
        selector_count(selectors.size()) {}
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
  const std::string_view* const selectors = nullptr;
  const size_t selector_count = 0;
};

class FieldTrial;

class FeatureList {
 public:
  enum OverrideState : uint32_t {
    OVERRIDE_USE_DEFAULT = 0,
    OVERRIDE_DISABLE_FEATURE = 1,
    OVERRIDE_ENABLE_FEATURE = 2,
  };

  // An empty list. The program never builds one; tests do, and install it
  // with SetInstanceForTesting.
  FeatureList();
  FeatureList(const FeatureList&) = delete;
  FeatureList& operator=(const FeatureList&) = delete;
  ~FeatureList();

  // Building, before the list is installed. An override by name, with the
  // field trial that supplies the feature's parameters (or none).
  void RegisterOverride(std::string_view name, OverrideState state,
                        FieldTrial* field_trial = nullptr);
  // An entry-table state for the feature: when not OVERRIDE_USE_DEFAULT it
  // wins over everything. Marks the feature as having an entry.
  void SetEntry(const Feature& feature, OverrideState state);
  // When not empty, only these features may be queried through the list.
  void SetEarlyAccessAllowList(std::vector<std::string> names);
  void SetSelector(std::string selector) { selector_ = std::move(selector); }
  void SetCachingContext(uint16_t context) { caching_context_ = context; }

  // Whether the feature is on. The first query of each feature records the
  // SHA-1 name hash into "Variations.FeatureAccess" and, when the query does
  // not go through a list, into "Variations.FeatureAccessEarly".
  static bool IsEnabled(const Feature& feature);

  // The process-wide feature list: none in this program.
  static FeatureList* GetInstance();

  // The field trial of the feature's override, or none (without a list the
  // query counts as an early access).
  static FieldTrial* GetFieldTrial(const Feature& feature);

  // The override state of the feature; with `activate`, chooses the group
  // of its field trial and caches the state in the feature's word.
  OverrideState LookUpOverride(const Feature& feature, bool activate) const;

  // Installs `list` as the process-wide list (null for none) and returns the
  // one installed before.
  static FeatureList* SetInstanceForTesting(FeatureList* list);

 private:
  struct Override {
    std::string name;
    OverrideState state;
    FieldTrial* field_trial;
  };
  struct Entry {
    std::string name;
    OverrideState state;
  };

  // Whether a query of `feature` must bypass this list.
  bool IsEarly(const Feature& feature) const;
  const Override* FindOverride(std::string_view name) const;

  std::vector<Override> overrides_;      // sorted by name
  std::vector<Entry> entries_;           // sorted by name
  std::vector<std::string> allow_list_;  // sorted byte-wise
  std::string selector_;
  // Each list starts with a context of its own, never 0: a fresh feature
  // word holds context 0, and answers cached for another list must not be
  // taken for this one's.
  uint16_t caching_context_;
};

// Remembers the first feature queried before a feature list existed.
class EarlyFeatureAccessRecorder {
 public:
  static void Record(const Feature& feature, bool with_allow_list);
  static const Feature* GetFirstEarlyFeatureForTesting();
};

}  // namespace base

#endif  // BASE_FEATURE_LIST_H_
