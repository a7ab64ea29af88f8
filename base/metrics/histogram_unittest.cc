#include "base/metrics/histogram.h"

#include <climits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/metrics/bucket_ranges.h"
#include "base/metrics/dummy_histogram.h"
#include "base/metrics/histogram_functions.h"
#include "base/metrics/metrics_hashes.h"
#include "base/metrics/sparse_histogram.h"
#include "base/metrics/statistics_recorder.h"
#include "base/metrics/test/histogram_tester.h"
#include "base/time/time.h"

namespace base {
namespace {

using Bucket = HistogramTester::Bucket;
constexpr int32_t kFlags = HistogramBase::kTargetedFlag;
constexpr int kMax = HistogramBase::kSampleType_MAX;

std::vector<int> Boundaries(HistogramBase* histogram) {
  auto* bucketed = static_cast<Histogram*>(histogram);
  std::vector<int> boundaries;
  for (size_t i = 0; i <= bucketed->BucketCount(); ++i)
    boundaries.push_back(bucketed->Range(i));
  return boundaries;
}

TEST(MetricsHashesTest, KnownAnswers) {
  EXPECT_EQ(HashHistogramName("abc"), 0x900150983CD24FB0ull);
  EXPECT_EQ(HashNameSha1Prefix32("abc"), 0x363E99A9u);
}

TEST(HistogramLayoutTest, ExponentialBuckets) {
  std::vector<int> small = Boundaries(
      Histogram::FactoryGet("Test.Layout.Exponential100", 1, 100, 50, kFlags));
  ASSERT_EQ(small.size(), 51u);
  for (int i = 0; i <= 13; ++i) EXPECT_EQ(small[i], i);
  EXPECT_EQ(std::vector<int>(small.end() - 4, small.end()),
            (std::vector<int>{90, 95, 100, kMax}));

  std::vector<int> times = Boundaries(
      Histogram::FactoryGet("Test.Layout.Exponential10000", 1, 10000, 50,
                            kFlags));
  EXPECT_EQ(std::vector<int>(times.begin(), times.begin() + 14),
            (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7, 8, 10, 12, 14, 17, 20}));
  EXPECT_EQ(std::vector<int>(times.end() - 4, times.end()),
            (std::vector<int>{7083, 8416, 10000, kMax}));
}

TEST(HistogramLayoutTest, LinearAndBooleanBucketsWithChecksums) {
  HistogramBase* linear =
      LinearHistogram::FactoryGet("Test.Layout.Linear", 1, 9, 10, kFlags);
  EXPECT_EQ(Boundaries(linear),
            (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, kMax}));
  EXPECT_EQ(static_cast<Histogram*>(linear)->bucket_ranges()->checksum(),
            0xDEED1CDEu);

  HistogramBase* boolean =
      BooleanHistogram::FactoryGet("Test.Layout.Boolean", kFlags);
  EXPECT_EQ(boolean->GetHistogramType(), BOOLEAN_HISTOGRAM);
  EXPECT_EQ(Boundaries(boolean), (std::vector<int>{0, 1, 2, kMax}));
  EXPECT_EQ(static_cast<Histogram*>(boolean)->bucket_ranges()->checksum(),
            0x3EB2A456u);
}

TEST(HistogramLayoutTest, InvalidBoundaryListsGiveEmptyRanges) {
  EXPECT_EQ(BucketRanges(std::vector<int>{0, 5, 5, 9}).size(), 0u);
  EXPECT_EQ(BucketRanges(std::vector<int>{-1, 3}).size(), 0u);
  EXPECT_EQ(BucketRanges(std::vector<int>{}).checksum(), 0u);
  const BucketRanges valid(std::vector<int>{0, 1, 2, kMax});
  EXPECT_EQ(valid.checksum(), 0x3EB2A456u);
  EXPECT_TRUE(valid.HasValidChecksum());
}

TEST(HistogramFactoryTest, BadArgumentsGiveTheDummy) {
  struct {
    const char* name;
    int minimum;
    int maximum;
    size_t bucket_count;
    bool too_many_buckets;
  } cases[] = {
      {"Test.Bad.MinMaxSame", 0, 1, 50, false},
      {"Test.Bad.RangeSwapped", 5, 1, 10, false},
      {"Test.Bad.TooManyForRange", 1, 10, 50, false},
      {"Test.Bad.TooManyBuckets", 1, 100000, 2000, true},
  };
  for (const auto& c : cases) {
    HistogramTester tester;
    EXPECT_EQ(Histogram::FactoryGet(c.name, c.minimum, c.maximum,
                                    c.bucket_count, kFlags),
              DummyHistogram::GetInstance())
        << c.name;
    const int hash = static_cast<int>(HashHistogramName(c.name));
    EXPECT_EQ(tester.GetBucketCount("Histogram.BadConstructionArguments",
                                    hash), 1) << c.name;
    EXPECT_EQ(tester.GetBucketCount("Histogram.TooManyBuckets.1000", hash),
              c.too_many_buckets ? 1 : 0) << c.name;
    // No dump function exists, so the dump attempt reports failure.
    EXPECT_EQ(tester.GetBucketCount("Stability.DumpWithoutCrashingStatus", 0),
              1) << c.name;
    EXPECT_EQ(StatisticsRecorder::FindHistogram(c.name), nullptr) << c.name;
  }
}

TEST(HistogramFactoryTest, ExemptNamesMayHaveManyBuckets) {
  HistogramTester tester;
  HistogramBase* histogram = Histogram::FactoryGet(
      "Lumora.UseCount.Features", 1, 5000, 2000, kFlags);
  ASSERT_NE(histogram, DummyHistogram::GetInstance());
  EXPECT_EQ(static_cast<Histogram*>(histogram)->BucketCount(), 2000u);
  EXPECT_EQ(tester.GetTotalCount("Histogram.TooManyBuckets.1000"), 1);
  EXPECT_EQ(tester.GetTotalCount("Histogram.BadConstructionArguments"), 0);
}

TEST(HistogramFactoryTest, LookupAndMismatch) {
  HistogramBase* first =
      Histogram::FactoryGet("Test.Factory.Shared", 1, 1000, 20, kFlags);
  EXPECT_EQ(Histogram::FactoryGet("Test.Factory.Shared", 1, 1000, 20, kFlags),
            first);
  EXPECT_EQ(StatisticsRecorder::FindHistogram("Test.Factory.Shared"), first);
  EXPECT_EQ(first->histogram_name(), "Test.Factory.Shared");
  EXPECT_TRUE(first->HasFlags(HistogramBase::kTargetedFlag));

  HistogramTester tester;
  EXPECT_EQ(Histogram::FactoryGet("Test.Factory.Shared", 1, 1000, 21, kFlags),
            DummyHistogram::GetInstance());
  EXPECT_EQ(
      LinearHistogram::FactoryGet("Test.Factory.Shared", 1, 1000, 20, kFlags),
      DummyHistogram::GetInstance());
  RecordSparseHistogram("Test.Factory.Shared", 7);
  EXPECT_EQ(tester.GetBucketCount(
                "Histogram.MismatchedConstructionArguments",
                static_cast<int>(HashHistogramName("Test.Factory.Shared"))),
            3);
  EXPECT_EQ(tester.GetTotalCount("Test.Factory.Shared"), 0);

  // A linear request of one bucket past a boolean shape is repaired.
  HistogramBase* repaired =
      LinearHistogram::FactoryGet("Test.Factory.Repaired", 1, 1, 2, kFlags);
  ASSERT_NE(repaired, DummyHistogram::GetInstance());
  EXPECT_EQ(Boundaries(repaired), (std::vector<int>{0, 1, 2, kMax}));
}

TEST(HistogramTest, BucketedSamplesAreClamped) {
  HistogramBase* histogram =
      LinearHistogram::FactoryGet("Test.Clamp", 1, 9, 10, kFlags);
  HistogramTester tester;
  histogram->Add(-5);
  histogram->Add(kMax);
  histogram->AddCount(4, 3);
  histogram->AddBoolean(true);
  EXPECT_EQ(tester.GetAllSamples("Test.Clamp"),
            (std::vector<Bucket>{{0, 1, 1}, {1, 2, 1}, {4, 5, 3}, {9, kMax, 1}}));
  EXPECT_EQ(tester.GetTotalSum("Test.Clamp"), int64_t{kMax - 1} + 12 + 1);
}

TEST(HistogramDeathTest, CountsBelowOneStop) {
  HistogramBase* histogram =
      LinearHistogram::FactoryGet("Test.BadCount", 1, 9, 10, kFlags);
  EXPECT_DEATH(histogram->AddCount(1, 0), "count >= 1");
}

TEST(HistogramTest, SparseSamplesAreKeptExactly) {
  HistogramTester tester;
  RecordSparseHistogram("Test.Sparse", -5);
  RecordSparseHistogram(std::string("Test.Sparse"), kMax);
  RecordSparseHistogram("Test.Sparse", kMax);
  EXPECT_EQ(tester.GetAllSamples("Test.Sparse"),
            (std::vector<Bucket>{{-5, -4, 1}, {kMax, int64_t{kMax} + 1, 2}}));
  HistogramBase* sparse = StatisticsRecorder::FindHistogram("Test.Sparse");
  EXPECT_EQ(sparse->GetHistogramType(), SPARSE_HISTOGRAM);
  EXPECT_FALSE(sparse->HasConstructionArguments(1, 2, 3));
}

TEST(HistogramTest, DummyKeepsNothing) {
  DummyHistogram* dummy = DummyHistogram::GetInstance();
  dummy->Add(5);
  dummy->AddCount(INT_MIN, 1000);
  EXPECT_TRUE(dummy->SnapshotSamples()->buckets().empty());
  EXPECT_TRUE(dummy->HasConstructionArguments(9, 1, 0));
  EXPECT_EQ(dummy->histogram_name(), "dummy_histogram");
  EXPECT_EQ(dummy->name_hash(), HashHistogramName("dummy_histogram"));
}

TEST(HistogramTest, LongNamesAreCut) {
  const std::string name(70000, 'n');
  HistogramBase* histogram = SparseHistogram::FactoryGet(name, kFlags);
  EXPECT_EQ(histogram->histogram_name(), name.substr(0, 65535));
}

TEST(HistogramFunctionsTest, ExactLinearHasAnOverflowBucket) {
  HistogramTester tester;
  RecordExactLinearHistogram("Test.ExactLinear", 3, 10);
  RecordExactLinearHistogram(std::string("Test.ExactLinear"), 10, 10);
  RecordExactLinearHistogram("Test.ExactLinear", 12, 10);
  EXPECT_EQ(tester.GetAllSamples("Test.ExactLinear"),
            (std::vector<Bucket>{{3, 4, 1}, {10, kMax, 2}}));
  EXPECT_EQ(static_cast<Histogram*>(
                StatisticsRecorder::FindHistogram("Test.ExactLinear"))
                ->BucketCount(),
            11u);

  // An exclusive maximum of 1 becomes the boolean-shaped layout.
  RecordExactLinearHistogram("Test.ExactLinear.One", 0, 1);
  EXPECT_EQ(tester.GetBucketCount("Test.ExactLinear.One", 0), 1);
}

TEST(HistogramFunctionsTest, PercentageAndCounts) {
  HistogramTester tester;
  RecordPercentageHistogram("Test.Percentage", 150);
  RecordPercentageHistogram("Test.Percentage", 100);
  EXPECT_EQ(tester.GetAllSamples("Test.Percentage"),
            (std::vector<Bucket>{{100, 101, 1}, {101, kMax, 1}}));
  RecordCounts100Histogram("Test.Counts100", 95);
  EXPECT_EQ(tester.GetAllSamples("Test.Counts100"),
            (std::vector<Bucket>{{95, 100, 1}}));
}

// Counts its own destruction, to see which duplicate the recorder drops.
class CountedHistogram : public HistogramBase {
 public:
  CountedHistogram(std::string_view name, int* destroyed)
      : HistogramBase(name), destroyed_(destroyed) {}
  ~CountedHistogram() override { ++*destroyed_; }
  uint64_t name_hash() const override {
    return HashHistogramName(histogram_name());
  }
  HistogramType GetHistogramType() const override { return SPARSE_HISTOGRAM; }
  bool HasConstructionArguments(Sample, Sample, size_t) const override {
    return false;
  }
  void AddCount(Sample, int) override {}
  std::unique_ptr<HistogramSamples> SnapshotSamples() const override {
    return std::make_unique<HistogramSamples>(
        std::vector<HistogramSamples::Bucket>(), 0);
  }

 private:
  int* destroyed_;
};

TEST(StatisticsRecorderTest, DuplicatesAreDeleted) {
  int destroyed = 0;
  auto* first = new CountedHistogram("Test.Recorder.Duplicate", &destroyed);
  auto* second = new CountedHistogram("Test.Recorder.Duplicate", &destroyed);
  const size_t count = StatisticsRecorder::GetHistogramCount();
  EXPECT_EQ(StatisticsRecorder::RegisterOrDeleteDuplicate(first), first);
  EXPECT_EQ(StatisticsRecorder::RegisterOrDeleteDuplicate(first), first);
  EXPECT_EQ(StatisticsRecorder::RegisterOrDeleteDuplicate(second), first);
  EXPECT_EQ(destroyed, 1);
  EXPECT_EQ(StatisticsRecorder::GetHistogramCount(), count + 1);

  auto* ranges_a = new BucketRanges(std::vector<int>{0, 3, 7, kMax});
  auto* ranges_b = new BucketRanges(std::vector<int>{0, 3, 7, kMax});
  EXPECT_EQ(StatisticsRecorder::RegisterOrDeleteDuplicateRanges(ranges_a),
            ranges_a);
  EXPECT_EQ(StatisticsRecorder::RegisterOrDeleteDuplicateRanges(ranges_b),
            ranges_a);
}

TEST(HistogramTimeTest, MillisecondsTruncateTowardZeroAndClamp) {
  HistogramTester tester;
  HistogramBase* histogram = Histogram::FactoryTimeGet(
      "Test.Times.Truncate", Milliseconds(1), Seconds(10), 50, kFlags);
  EXPECT_TRUE(histogram->HasConstructionArguments(1, 10000, 50));
  histogram->AddTimeMilliseconds(Microseconds(1999));   // 1 ms
  histogram->AddTimeMilliseconds(Microseconds(-1999));  // -1, clamped to 0
  histogram->AddTimeMilliseconds(TimeDelta::Max());     // the last bucket
  EXPECT_EQ(tester.GetBucketCount("Test.Times.Truncate", 1), 1);
  EXPECT_EQ(tester.GetBucketCount("Test.Times.Truncate", 0), 1);
  EXPECT_EQ(tester.GetBucketCount("Test.Times.Truncate", 10000), 1);

  // Bounds past the sample range are clamped, not cut to 32 bits.
  HistogramBase* long_bounds = Histogram::FactoryTimeGet(
      "Test.Times.LongBounds", Milliseconds(1), Days(30), 50, kFlags);
  EXPECT_TRUE(long_bounds->HasConstructionArguments(1, kMax - 1, 50));
}

TEST(HistogramFunctionsTest, TimesHistograms) {
  HistogramTester tester;
  RecordTimesHistogram("Test.Times", Seconds(25));  // the overflow bucket
  RecordTimesHistogram(std::string("Test.Times"), Milliseconds(5));
  EXPECT_EQ(tester.GetBucketCount("Test.Times", 10000), 1);
  EXPECT_EQ(tester.GetBucketCount("Test.Times", 5), 1);
  EXPECT_TRUE(StatisticsRecorder::FindHistogram("Test.Times")
                  ->HasConstructionArguments(1, 10000, 50));

  RecordCustomTimesHistogram("Test.CustomTimes", Milliseconds(40),
                             Milliseconds(1), Milliseconds(100), 100);
  EXPECT_EQ(tester.GetBucketCount("Test.CustomTimes", 40), 1);
  EXPECT_TRUE(StatisticsRecorder::FindHistogram("Test.CustomTimes")
                  ->HasConstructionArguments(1, 100, 100));
}

TEST(HistogramFunctionsTest, MicrosecondsNeedTheHighResolutionClock) {
  HistogramTester tester;
  ResetClocksForTesting(/*nonstop_tsc=*/false);
  ASSERT_FALSE(TimeTicks::IsHighResolution());
  RecordCustomCountsHistogram("Test.Microseconds", Microseconds(500),
                              Microseconds(1), Microseconds(1000), 100);
  EXPECT_EQ(tester.GetTotalCount("Test.Microseconds"), 0);

  ResetClocksForTesting(/*nonstop_tsc=*/true);
  RecordCustomCountsHistogram("Test.Microseconds", Microseconds(500),
                              Microseconds(1), Microseconds(1000), 100);
  RecordCustomCountsHistogram("Test.Microseconds", TimeDelta::Min(),
                              Microseconds(1), Microseconds(1000), 100);
  EXPECT_EQ(tester.GetBucketCount("Test.Microseconds", 500), 1);
  EXPECT_EQ(tester.GetBucketCount("Test.Microseconds", 0), 1);
  EXPECT_TRUE(StatisticsRecorder::FindHistogram("Test.Microseconds")
                  ->HasConstructionArguments(1, 1000, 100));
  ResetClocksForTesting();
}

TEST(HistogramTypeTest, Names) {
  EXPECT_STREQ(HistogramTypeToString(HISTOGRAM), "HISTOGRAM");
  EXPECT_STREQ(HistogramTypeToString(LINEAR_HISTOGRAM), "LINEAR_HISTOGRAM");
  EXPECT_STREQ(HistogramTypeToString(BOOLEAN_HISTOGRAM), "BOOLEAN_HISTOGRAM");
  EXPECT_STREQ(HistogramTypeToString(CUSTOM_HISTOGRAM), "CUSTOM_HISTOGRAM");
  EXPECT_STREQ(HistogramTypeToString(SPARSE_HISTOGRAM), "SPARSE_HISTOGRAM");
  EXPECT_STREQ(HistogramTypeToString(DUMMY_HISTOGRAM), "DUMMY_HISTOGRAM");
}

}  // namespace
}  // namespace base
