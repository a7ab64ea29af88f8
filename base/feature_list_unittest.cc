/*
 * Tests feature queries, first with no list installed and then with a list installed for the
 * length of one test. They check the default answers, the one-time recording of access histograms,
 * feature parameters, selector states, overrides, caching across lists, the precedence of the
 * entry table, and the allow list. The features are constinit statics whose state words last for
 * the whole process. So each histogram count here holds only when its feature is first queried
 * inside the test that checks it.
 */
#include <string>

#include <gtest/gtest.h>

#include "base/feature_list.h"
#include "base/metrics/field_trial_params.h"
#include "base/metrics/metrics_hashes.h"
#include "base/metrics/test/histogram_tester.h"

namespace base {
namespace {

constinit Feature kEnabledFeature("TestEnabledFeature",
                                  FEATURE_ENABLED_BY_DEFAULT);
constinit Feature kDisabledFeature("TestDisabledFeature",
                                   FEATURE_DISABLED_BY_DEFAULT);
constinit Feature kParamFeature("TestParamFeature", FEATURE_ENABLED_BY_DEFAULT);
constinit Feature kLowMemoryFeature("TestLowMemoryFeature",
                                    FEATURE_ENABLED_BY_DEFAULT);

// Computes the same bucket that RecordNameHash writes, so bucket counts can be checked per feature
// name.
int Sha1Hash(const char* name) {
  return static_cast<int>(HashNameSha1Prefix32(name));
}

// Each feature is queried twice but leaves one sample in each histogram, because the second query
// finds both access bits already set. The total of 2 is one sample per feature.
TEST(FeatureListTest, DefaultsAnswerAndFirstAccessIsRecordedOnce) {
  EXPECT_EQ(FeatureList::GetInstance(), nullptr);
  HistogramTester tester;
  EXPECT_TRUE(FeatureList::IsEnabled(kEnabledFeature));
  EXPECT_TRUE(FeatureList::IsEnabled(kEnabledFeature));
  EXPECT_FALSE(FeatureList::IsEnabled(kDisabledFeature));
  EXPECT_FALSE(FeatureList::IsEnabled(kDisabledFeature));

  for (const char* histogram :
       {"Variations.FeatureAccess", "Variations.FeatureAccessEarly"}) {
    EXPECT_EQ(tester.GetTotalCount(histogram), 2) << histogram;
    EXPECT_EQ(tester.GetBucketCount(histogram, Sha1Hash("TestEnabledFeature")),
              1)
        << histogram;
    EXPECT_EQ(tester.GetBucketCount(histogram, Sha1Hash("TestDisabledFeature")),
              1)
        << histogram;
  }
  // Only checks that some early feature was recorded: the recorder keeps the first one in the
  // whole process, which need not be one of these.
  EXPECT_NE(EarlyFeatureAccessRecorder::GetFirstEarlyFeatureForTesting(),
            nullptr);
  EXPECT_EQ(FeatureList::GetFieldTrial(kEnabledFeature), nullptr);
}

std::string CachedGetter(const FeatureParam<std::string>&) {
  return "from the cache";
}

// With no list installed, every parameter answers with its declared default. The test expects
// GetString to return the getter's result while GetFeatureParamValue returns the declared default.
// An unknown parameter name gives an empty string.
TEST(FeatureParamTest, ParametersAnswerTheirDefaults) {
  static const FeatureParam<std::string> text{&kParamFeature, "Threads", "a,b"};
  static const FeatureParam<std::string> cached{&kParamFeature, "Cached",
                                                "default", &CachedGetter};
  static const FeatureParam<int> number{&kParamFeature, "Number", 2048};
  static const FeatureParam<size_t> size{&kParamFeature, "Size", 77};

  EXPECT_EQ(text.GetString(), "a,b");
  EXPECT_EQ(GetFeatureParamValue(text), "a,b");
  EXPECT_EQ(cached.GetString(), "from the cache");
  EXPECT_EQ(GetFeatureParamValue(cached), "default");
  EXPECT_EQ(number.GetInt(), 2048);
  EXPECT_EQ(size.GetSize(), 77u);
  EXPECT_EQ(LookUpFeatureParamOrEmpty(kParamFeature, "Absent"), "");
  EXPECT_TRUE(IsFeatureParamWithCacheEnabled());
}

// kLowMemoryFeature is queried only in this test, so this lookup is its first access and adds
// exactly one sample to each access histogram and none to the stability histogram.
TEST(FeatureParamTest, IntegerLookupRecordsOnlyTheAccessHistograms) {
  static const FeatureParam<int> threshold{&kLowMemoryFeature,
                                           "LowMemoryDeviceThresholdMB", 2048};
  HistogramTester tester;
  EXPECT_EQ(threshold.GetInt(), 2048);
  EXPECT_EQ(tester.GetTotalCount("Variations.FeatureAccess"), 1);
  EXPECT_EQ(tester.GetTotalCount("Variations.FeatureAccessEarly"), 1);
  EXPECT_EQ(tester.GetTotalCount("Stability.DumpWithoutCrashingStatus"), 0);
}

// A static array, because the selector-state Feature constructor keeps a pointer to it that must
// outlive the features.
constexpr std::string_view kSelectors[] = {"beta", "canary"};

// With no list installed there is no selector to match, so each "unless selected" state answers as
// if nothing were selected.
TEST(FeatureListTest, SelectorStatesWithoutListAnswerTheirDefaults) {
  static constinit Feature enabled_unless(
      "TestEnabledUnless", FEATURE_ENABLED_UNLESS_SELECTED, kSelectors);
  static constinit Feature disabled_unless(
      "TestDisabledUnless", FEATURE_DISABLED_UNLESS_SELECTED, kSelectors);
  EXPECT_TRUE(FeatureList::IsEnabled(enabled_unless));
  EXPECT_FALSE(FeatureList::IsEnabled(disabled_unless));
}

// Installs a list for one test and removes it again.
class ScopedTestFeatureList {
 public:
  // Remembers the list that was installed before, so nested scopes unwind in order.
  ScopedTestFeatureList() {
    previous_ = FeatureList::SetInstanceForTesting(&list_);
  }
  // The destructor body runs before list_ is destroyed, so the list is uninstalled while it is
  // still alive.
  ~ScopedTestFeatureList() { FeatureList::SetInstanceForTesting(previous_); }
  FeatureList& list() { return list_; }

 private:
  FeatureList list_;
  FeatureList* previous_ = nullptr;
};

// The selector "canary" is listed in kSelectors, so `selected` (disabled unless selected) turns on
// and `deselected` (enabled unless selected) turns off.
TEST(FeatureListTest, InstalledListOverridesAndSelects) {
  static constinit Feature forced_off("TestForcedOff",
                                      FEATURE_ENABLED_BY_DEFAULT);
  static constinit Feature forced_on("TestForcedOn",
                                     FEATURE_DISABLED_BY_DEFAULT);
  static constinit Feature untouched("TestUntouched",
                                     FEATURE_ENABLED_BY_DEFAULT);
  static constinit Feature selected(
      "TestSelected", FEATURE_DISABLED_UNLESS_SELECTED, kSelectors);
  static constinit Feature deselected(
      "TestDeselected", FEATURE_ENABLED_UNLESS_SELECTED, kSelectors);
  ScopedTestFeatureList scoped;
  scoped.list().RegisterOverride("TestForcedOff",
                                 FeatureList::OVERRIDE_DISABLE_FEATURE);
  scoped.list().RegisterOverride("TestForcedOn",
                                 FeatureList::OVERRIDE_ENABLE_FEATURE);
  scoped.list().SetSelector("canary");
  HistogramTester tester;

  struct Case {
    const Feature& feature;
    bool enabled;
  } const cases[] = {{forced_off, false},
                     {forced_on, true},
                     {untouched, true},
                     {selected, true},
                     {deselected, false}};
  // The second call of each pair hits the state cached under this list's context instead of the
  // override table.
  for (const Case& c : cases) {
    EXPECT_EQ(FeatureList::IsEnabled(c.feature), c.enabled) << c.feature.name;
    // The answer is cached and stays the same.
    EXPECT_EQ(FeatureList::IsEnabled(c.feature), c.enabled) << c.feature.name;
  }
  // Five features give five first accesses and no early ones, because a list is installed and its
  // allow list is empty.
  EXPECT_EQ(tester.GetTotalCount("Variations.FeatureAccess"), 5);
  EXPECT_EQ(tester.GetTotalCount("Variations.FeatureAccessEarly"), 0);
}

// The first list caches ENABLE under its own context. The second list draws a different context,
// so it misses that cache, finds no override, and falls back to the disabled default.
TEST(FeatureListTest, AnswersCachedForOneListDoNotLeakIntoTheNext) {
  static constinit Feature feature("TestCachedFeature",
                                   FEATURE_DISABLED_BY_DEFAULT);
  {
    ScopedTestFeatureList scoped;
    scoped.list().RegisterOverride("TestCachedFeature",
                                   FeatureList::OVERRIDE_ENABLE_FEATURE);
    EXPECT_TRUE(FeatureList::IsEnabled(feature));
  }
  ScopedTestFeatureList scoped;
  EXPECT_FALSE(FeatureList::IsEnabled(feature));
}

// The entry table's ENABLE beats the DISABLE registered as an override.
TEST(FeatureListTest, EntryTableWinsOverOverrides) {
  static constinit Feature feature("TestEntryFeature",
                                   FEATURE_DISABLED_BY_DEFAULT);
  ScopedTestFeatureList scoped;
  scoped.list().RegisterOverride("TestEntryFeature",
                                 FeatureList::OVERRIDE_DISABLE_FEATURE);
  scoped.list().SetEntry(feature, FeatureList::OVERRIDE_ENABLE_FEATURE);
  EXPECT_TRUE(feature.HasOverrideEntry());
  EXPECT_TRUE(FeatureList::IsEnabled(feature));
}

// The allow list is not empty and does not name the feature, so the query bypasses the list. It
// answers with the disabled default despite the ENABLE override and is recorded as early.
TEST(FeatureListTest, FeatureOutsideTheAllowListIsAnEarlyAccess) {
  static constinit Feature feature("TestNotAllowed",
                                   FEATURE_DISABLED_BY_DEFAULT);
  ScopedTestFeatureList scoped;
  scoped.list().RegisterOverride("TestNotAllowed",
                                 FeatureList::OVERRIDE_ENABLE_FEATURE);
  scoped.list().SetEarlyAccessAllowList({"Zeta", "Alpha"});
  HistogramTester tester;
  EXPECT_FALSE(FeatureList::IsEnabled(feature));
  EXPECT_EQ(tester.GetBucketCount("Variations.FeatureAccessEarly",
                                  Sha1Hash("TestNotAllowed")),
            1);
  EXPECT_EQ(FeatureList::GetFieldTrial(feature), nullptr);
}

}  // namespace
}  // namespace base
