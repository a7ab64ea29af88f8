#include "base/feature_list.h"

#include <string>

#include <gtest/gtest.h>

#include "base/metrics/field_trial_params.h"
#include "base/metrics/metrics_hashes.h"
#include "base/metrics/test/histogram_tester.h"

namespace base {
namespace {

constinit Feature kEnabledFeature("TestEnabledFeature",
                                  FEATURE_ENABLED_BY_DEFAULT);
constinit Feature kDisabledFeature("TestDisabledFeature",
                                   FEATURE_DISABLED_BY_DEFAULT);
constinit Feature kParamFeature("TestParamFeature",
                                FEATURE_ENABLED_BY_DEFAULT);
constinit Feature kLowMemoryFeature("TestLowMemoryFeature",
                                    FEATURE_ENABLED_BY_DEFAULT);

int Sha1Hash(const char* name) {
  return static_cast<int>(HashNameSha1Prefix32(name));
}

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
              1) << histogram;
    EXPECT_EQ(tester.GetBucketCount(histogram, Sha1Hash("TestDisabledFeature")),
              1) << histogram;
  }
  EXPECT_NE(EarlyFeatureAccessRecorder::GetFirstEarlyFeatureForTesting(),
            nullptr);
  EXPECT_EQ(FeatureList::GetFieldTrial(kEnabledFeature), nullptr);
}

std::string CachedGetter(const FeatureParam<std::string>&) {
  return "from the cache";
}

TEST(FeatureParamTest, ParametersAnswerTheirDefaults) {
  static const FeatureParam<std::string> text{&kParamFeature, "Threads",
                                              "a,b"};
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

TEST(FeatureParamTest, IntegerLookupRecordsOnlyTheAccessHistograms) {
  static const FeatureParam<int> threshold{
      &kLowMemoryFeature, "LowMemoryDeviceThresholdMB", 2048};
  HistogramTester tester;
  EXPECT_EQ(threshold.GetInt(), 2048);
  EXPECT_EQ(tester.GetTotalCount("Variations.FeatureAccess"), 1);
  EXPECT_EQ(tester.GetTotalCount("Variations.FeatureAccessEarly"), 1);
  EXPECT_EQ(tester.GetTotalCount("Stability.DumpWithoutCrashingStatus"), 0);
}

}  // namespace
}  // namespace base
