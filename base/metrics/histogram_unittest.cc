/*
 * Tests the histogram library through its public entry points. The areas covered are bucket
 * layouts and their checksums, factory checks that turn bad or mismatched arguments into the dummy
 * histogram and report them, and clamping on record. The one-call helpers, text output, delta
 * bookkeeping, corruption checks and serialization are covered as well, along with duplicate
 * registration and the persistent store hook. Histograms stay registered for the whole process, so
 * each test uses its own names. Each HistogramTester is created right before the samples it
 * checks.
 */
#include <algorithm>
#include <climits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/debug/crash_logging.h"
#include "base/debug/dump_without_crashing.h"
#include "base/metrics/bucket_ranges.h"
#include "base/metrics/dummy_histogram.h"
#include "base/metrics/histogram.h"
#include "base/metrics/histogram_functions.h"
#include "base/metrics/histogram_persistence.h"
#include "base/metrics/metrics_hashes.h"
#include "base/metrics/sample_map.h"
#include "base/metrics/sample_vector.h"
#include "base/metrics/sparse_histogram.h"
#include "base/metrics/statistics_recorder.h"
#include "base/metrics/test/histogram_tester.h"
#include "base/pickle.h"
#include "base/time/time.h"

namespace base {
namespace {

using Bucket = HistogramTester::Bucket;
// The flags most tests pass; it shows up in text output as "flags = 0x1".
constexpr int32_t kFlags = HistogramBase::kTargetedFlag;
// The upper end of the last bucket of every bucketed layout.
constexpr int kMax = HistogramBase::kSampleType_MAX;

std::vector<int> Boundaries(HistogramBase* histogram) {
  // Callers pass only bucketed histograms; the cast does not check the kind.
  auto* bucketed = static_cast<Histogram*>(histogram);
  std::vector<int> boundaries;
  // BucketCount() + 1 boundaries: bucket i covers [Range(i), Range(i+1)), so the last value is
  // kMax.
  for (size_t i = 0; i <= bucketed->BucketCount(); ++i)
    boundaries.push_back(bucketed->Range(i));
  return boundaries;
}

TEST(MetricsHashesTest, KnownAnswers) {
  // Fixed outputs for one input, so any change to a hash function fails here. For this input the
  // 32-bit form is the top half of the 64-bit one.
  EXPECT_EQ(HashHistogramName("abc"), 0x900150983CD24FB0ull);
  EXPECT_EQ(HashHistogramName32("abc"), 0x90015098u);
  EXPECT_EQ(HashNameSha1Prefix32("abc"), 0x363E99A9u);
}

TEST(HistogramLayoutTest, ExponentialBuckets) {
  // Exponential 1..100 in 50 buckets gives 51 boundaries, starting with 0 for underflow and ending
  // with kMax for overflow. At the low end the step is under 1, so boundaries rise by 1 through
  // 13. Only near the top do they spread to 90, 95, 100.
  std::vector<int> small = Boundaries(
      Histogram::FactoryGet("Test.Layout.Exponential100", 1, 100, 50, kFlags));
  ASSERT_EQ(small.size(), 51u);
  for (int i = 0; i <= 13; ++i) EXPECT_EQ(small[i], i);
  EXPECT_EQ(std::vector<int>(small.end() - 4, small.end()),
            (std::vector<int>{90, 95, 100, kMax}));

  std::vector<int> times = Boundaries(Histogram::FactoryGet(
      "Test.Layout.Exponential10000", 1, 10000, 50, kFlags));
  // With a maximum of 10000 the steps widen sooner: after 8 the next boundary is already 10.
  EXPECT_EQ(std::vector<int>(times.begin(), times.begin() + 14),
            (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7, 8, 10, 12, 14, 17, 20}));
  EXPECT_EQ(std::vector<int>(times.end() - 4, times.end()),
            (std::vector<int>{7083, 8416, 10000, kMax}));
}

TEST(HistogramLayoutTest, LinearAndBooleanBucketsWithChecksums) {
  // Linear 1..9 in 10 buckets: one bucket per integer, plus underflow [0,1) and overflow [9,kMax).
  HistogramBase* linear =
      LinearHistogram::FactoryGet("Test.Layout.Linear", 1, 9, 10, kFlags);
  EXPECT_EQ(Boundaries(linear),
            (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, kMax}));
  // The checksum follows from the boundaries alone. The boolean layout below and the hand-built
  // list {0, 1, 2, kMax} share 0x3EB2A456.
  EXPECT_EQ(static_cast<Histogram*>(linear)->bucket_ranges()->checksum(),
            0xDEED1CDEu);

  HistogramBase* boolean =
      BooleanHistogram::FactoryGet("Test.Layout.Boolean", kFlags);
  EXPECT_EQ(boolean->GetHistogramType(), BOOLEAN_HISTOGRAM);
  // Three buckets: 0, 1, and everything from 2 up.
  EXPECT_EQ(Boundaries(boolean), (std::vector<int>{0, 1, 2, kMax}));
  EXPECT_EQ(static_cast<Histogram*>(boolean)->bucket_ranges()->checksum(),
            0x3EB2A456u);
}

TEST(HistogramLayoutTest, InvalidBoundaryListsGiveEmptyRanges) {
  // A repeated boundary or one below 0 rejects the whole list: the ranges come out empty rather
  // than partly kept.
  EXPECT_EQ(BucketRanges(std::vector<int>{0, 5, 5, 9}).size(), 0u);
  EXPECT_EQ(BucketRanges(std::vector<int>{-1, 3}).size(), 0u);
  EXPECT_EQ(BucketRanges(std::vector<int>{}).checksum(), 0u);
  const BucketRanges valid(std::vector<int>{0, 1, 2, kMax});
  EXPECT_EQ(valid.checksum(), 0x3EB2A456u);
  // A hand-built list equal to the boolean layout yields the boolean checksum, which validates.
  EXPECT_TRUE(valid.HasValidChecksum());
}

TEST(HistogramFactoryTest, BadArgumentsGiveTheDummy) {
  // The cases are a collapsed range, a swapped range, more buckets than values in 1..10, and over
  // 1000 buckets for a name that is not exempt. Only the last is also counted under
  // TooManyBuckets.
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
    // A fresh tester for each case, so the counts below belong to that case alone.
    HistogramTester tester;
    EXPECT_EQ(Histogram::FactoryGet(c.name, c.minimum, c.maximum,
                                    c.bucket_count, kFlags),
              DummyHistogram::GetInstance())
        << c.name;
    // The diagnostic histograms use the name's 64-bit hash narrowed to int as the sample.
    const int hash = static_cast<int>(HashHistogramName(c.name));
    EXPECT_EQ(tester.GetBucketCount("Histogram.BadConstructionArguments", hash),
              1)
        << c.name;
    EXPECT_EQ(tester.GetBucketCount("Histogram.TooManyBuckets.1000", hash),
              c.too_many_buckets ? 1 : 0)
        << c.name;
    // No dump function exists, so the dump attempt reports failure.
    EXPECT_EQ(tester.GetBucketCount("Stability.DumpWithoutCrashingStatus", 0),
              1)
        << c.name;
    // A rejected name is not registered with the recorder.
    EXPECT_EQ(StatisticsRecorder::FindHistogram(c.name), nullptr) << c.name;
  }
}

// Filled by the dump hook while the crash keys are still set.
std::string g_bad_name;
std::string g_bad_validity;

// Runs as the dump function. The keys read empty once the dump returns, so they have to be
// captured here.
void CaptureBadArgumentKeys() {
  g_bad_name = debug::ReadCrashKeyValue("BadHistogramArgs-name").value_or("");
  g_bad_validity =
      debug::ReadCrashKeyValue("BadHistogramArgs-validity").value_or("");
}

// While the dump is taken, two crash keys name the histogram and the first
// problem found.
TEST(HistogramFactoryTest, BadArgumentsNameTheirValidityInCrashKeys) {
  // A backend lets this test set and read crash keys. It is removed at the end, together with the
  // dump hook.
  debug::CreateCrashKeyBackend();
  debug::SetDumpWithoutCrashingFunction(&CaptureBadArgumentKeys);
  // The expected validity names the first problem found for each argument set.
  struct {
    const char* name;
    int minimum;
    int maximum;
    size_t bucket_count;
    const char* validity;
  } cases[] = {
      {"Test.Validity.MinMaxSame", 0, 1, 50, "BucketsInvalidMinMaxSame"},
      {"Test.Validity.RangeSwapped", 5, 1, 10, "RangeSwapped"},
      {"Test.Validity.Max", 1, 10, 50, "BucketsInvalidMax"},
      {"Test.Validity.TooMany", 1, 100000, 2000, "TooManyBuckets"},
      {"Test.Validity.Count", 1, 100, 2, "BucketsInvalidMinMaxCount"},
      // The first problem wins.
      {"Test.Validity.First", 5, 5, 1, "BucketsInvalidMinMaxSame"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    debug::ResetDumpWithoutCrashingForTesting(nullptr);  // no throttle
    g_bad_name.clear();
    g_bad_validity.clear();
    HistogramTester tester;
    EXPECT_EQ(Histogram::FactoryGet(c.name, c.minimum, c.maximum,
                                    c.bucket_count, kFlags),
              DummyHistogram::GetInstance());
    EXPECT_EQ(g_bad_name, c.name);
    EXPECT_EQ(g_bad_validity, c.validity);
    // Status 1 here, against 0 in the test above, where no dump function was set.
    EXPECT_EQ(tester.GetBucketCount("Stability.DumpWithoutCrashingStatus", 1),
              1);
    // The validity key is cleared once the dump returns.
    EXPECT_EQ(debug::ReadCrashKeyValue("BadHistogramArgs-validity"), "");
  }
  // Restores the global hooks, so later tests see no dump function and no backend.
  debug::SetDumpWithoutCrashingFunction(nullptr);
  debug::InstallCrashKeyBackend(nullptr);
}

TEST(HistogramFactoryTest, ExemptNamesMayHaveManyBuckets) {
  HistogramTester tester;
  // An exempt name keeps all 2000 buckets. It is still counted under TooManyBuckets.1000 but is
  // not treated as a bad argument.
  HistogramBase* histogram =
      Histogram::FactoryGet("Lumora.UseCount.Features", 1, 5000, 2000, kFlags);
  ASSERT_NE(histogram, DummyHistogram::GetInstance());
  EXPECT_EQ(static_cast<Histogram*>(histogram)->BucketCount(), 2000u);
  EXPECT_EQ(tester.GetTotalCount("Histogram.TooManyBuckets.1000"), 1);
  EXPECT_EQ(tester.GetTotalCount("Histogram.BadConstructionArguments"), 0);
}

TEST(HistogramFactoryTest, LookupAndMismatch) {
  HistogramBase* first =
      Histogram::FactoryGet("Test.Factory.Shared", 1, 1000, 20, kFlags);
  // The same name and arguments return the same object, which is also what FindHistogram returns.
  EXPECT_EQ(Histogram::FactoryGet("Test.Factory.Shared", 1, 1000, 20, kFlags),
            first);
  EXPECT_EQ(StatisticsRecorder::FindHistogram("Test.Factory.Shared"), first);
  EXPECT_EQ(first->histogram_name(), "Test.Factory.Shared");
  EXPECT_TRUE(first->HasFlags(HistogramBase::kTargetedFlag));

  HistogramTester tester;
  // A different bucket count, a different kind and the sparse recorder all get the dummy. Each is
  // counted once as a mismatch, three in all.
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
  // None of the mismatched samples reached the registered histogram.
  EXPECT_EQ(tester.GetTotalCount("Test.Factory.Shared"), 0);

  // A linear request of one bucket past a boolean shape is repaired.
  HistogramBase* repaired =
      LinearHistogram::FactoryGet("Test.Factory.Repaired", 1, 1, 2, kFlags);
  // Asking for 1..1 in 2 buckets yields the boolean boundaries, 3 buckets, instead of the dummy.
  ASSERT_NE(repaired, DummyHistogram::GetInstance());
  EXPECT_EQ(Boundaries(repaired), (std::vector<int>{0, 1, 2, kMax}));
}

TEST(HistogramTest, BucketedSamplesAreClamped) {
  HistogramBase* histogram =
      LinearHistogram::FactoryGet("Test.Clamp", 1, 9, 10, kFlags);
  HistogramTester tester;
  // -5 falls into the underflow bucket [0,1) and kMax into the overflow bucket [9,kMax).
  // AddCount(4, 3) puts 3 samples at 4, and AddBoolean(true) adds one sample at 1.
  histogram->Add(-5);
  histogram->Add(kMax);
  histogram->AddCount(4, 3);
  histogram->AddBoolean(true);
  EXPECT_EQ(
      tester.GetAllSamples("Test.Clamp"),
      (std::vector<Bucket>{{0, 1, 1}, {1, 2, 1}, {4, 5, 3}, {9, kMax, 1}}));
  // The sum uses the clamped values: -5 counts as 0 and kMax as kMax - 1, plus 12 from 4 × 3 and 1
  // from true.
  EXPECT_EQ(tester.GetTotalSum("Test.Clamp"), int64_t{kMax - 1} + 12 + 1);
}

TEST(HistogramDeathTest, CountsBelowOneStop) {
  HistogramBase* histogram =
      LinearHistogram::FactoryGet("Test.BadCount", 1, 9, 10, kFlags);
  // AddCount requires a count of at least 1; 0 stops the process with this message.
  EXPECT_DEATH(histogram->AddCount(1, 0), "count >= 1");
}

TEST(HistogramTest, SparseSamplesAreKeptExactly) {
  HistogramTester tester;
  // Sparse samples keep their exact value, negative or kMax, each in a bucket one wide. The kMax
  // bucket ends at kMax + 1, which needs the 64-bit maximum the iterators use.
  RecordSparseHistogram("Test.Sparse", -5);
  RecordSparseHistogram(std::string("Test.Sparse"), kMax);
  RecordSparseHistogram("Test.Sparse", kMax);
  EXPECT_EQ(tester.GetAllSamples("Test.Sparse"),
            (std::vector<Bucket>{{-5, -4, 1}, {kMax, int64_t{kMax} + 1, 2}}));
  HistogramBase* sparse = StatisticsRecorder::FindHistogram("Test.Sparse");
  EXPECT_EQ(sparse->GetHistogramType(), SPARSE_HISTOGRAM);
  // A sparse histogram does not take bucketed arguments such as (1, 2, 3) as its own.
  EXPECT_FALSE(sparse->HasConstructionArguments(1, 2, 3));
}

TEST(HistogramTest, DummyKeepsNothing) {
  DummyHistogram* dummy = DummyHistogram::GetInstance();
  dummy->Add(5);
  // Even an extreme value with a large count leaves nothing behind.
  dummy->AddCount(INT_MIN, 1000);
  EXPECT_EQ(dummy->SnapshotSamples()->Iterator()->Done(), true);
  EXPECT_EQ(dummy->SnapshotDelta()->TotalCount(), 0);
  std::string text;
  dummy->WriteAscii(&text);
  EXPECT_EQ(text, "");
  // The dummy accepts even the invalid arguments (9, 1, 0).
  EXPECT_TRUE(dummy->HasConstructionArguments(9, 1, 0));
  EXPECT_EQ(dummy->histogram_name(), "dummy_histogram");
  EXPECT_EQ(dummy->name_hash(), HashHistogramName("dummy_histogram"));
}

TEST(HistogramTest, LongNamesAreCut) {
  // 70000 bytes is over the 65535-byte limit; the name is cut, not rejected.
  const std::string name(70000, 'n');
  HistogramBase* histogram = SparseHistogram::FactoryGet(name, kFlags);
  EXPECT_EQ(histogram->histogram_name(), name.substr(0, 65535));
}

TEST(HistogramFunctionsTest, ExactLinearHasAnOverflowBucket) {
  HistogramTester tester;
  // 3 gets its own bucket; 10 and 12 both go to the overflow bucket [10,kMax).
  RecordExactLinearHistogram("Test.ExactLinear", 3, 10);
  RecordExactLinearHistogram(std::string("Test.ExactLinear"), 10, 10);
  RecordExactLinearHistogram("Test.ExactLinear", 12, 10);
  EXPECT_EQ(tester.GetAllSamples("Test.ExactLinear"),
            (std::vector<Bucket>{{3, 4, 1}, {10, kMax, 2}}));
  // exclusive_max 10 gives 11 buckets: one each for 0..9 and the overflow.
  EXPECT_EQ(static_cast<Histogram*>(
                StatisticsRecorder::FindHistogram("Test.ExactLinear"))
                ->BucketCount(),
            11u);

  // An exclusive maximum of 1 becomes the boolean-shaped layout.
  RecordExactLinearHistogram("Test.ExactLinear.One", 0, 1);
  // 0 lands in the underflow bucket [0,1) of the boolean-shaped layout.
  EXPECT_EQ(tester.GetBucketCount("Test.ExactLinear.One", 0), 1);
}

TEST(HistogramFunctionsTest, PercentageAndCounts) {
  HistogramTester tester;
  // 150 goes to the overflow bucket [101,kMax), while 100 keeps its own bucket.
  RecordPercentageHistogram("Test.Percentage", 150);
  RecordPercentageHistogram("Test.Percentage", 100);
  EXPECT_EQ(tester.GetAllSamples("Test.Percentage"),
            (std::vector<Bucket>{{100, 101, 1}, {101, kMax, 1}}));
  // 95 falls in the top regular bucket [95,100) of the exponential 1..100 layout.
  RecordCounts100Histogram("Test.Counts100", 95);
  EXPECT_EQ(tester.GetAllSamples("Test.Counts100"),
            (std::vector<Bucket>{{95, 100, 1}}));
}

// Samples that count their own destruction, to see which duplicate the
// recorder drops.
class CountedSamples : public SampleMap {
 public:
  // Counts through a pointer because the object dies inside the recorder, and the test reads the
  // counter afterwards.
  CountedSamples(uint64_t id, int* destroyed)
      : SampleMap(id), destroyed_(destroyed) {}
  ~CountedSamples() override { ++*destroyed_; }

 private:
  int* destroyed_;
};

// Builds the sparse histogram straight from containers, without the factory, so two objects can
// share one name. The release hands ownership to the caller, which gives it to the recorder.
HistogramBase* NewCountedHistogram(std::string_view name, int* destroyed) {
  const uint64_t hash = HashHistogramName(name);
  return SparseHistogram::CreateWithSamples(
             name, std::make_unique<CountedSamples>(hash, destroyed),
             std::make_unique<SampleMap>(hash))
      .release();
}

TEST(StatisticsRecorderTest, DuplicatesAreDeleted) {
  int destroyed = 0;
  HistogramBase* first =
      NewCountedHistogram("Test.Recorder.Duplicate", &destroyed);
  HistogramBase* second =
      NewCountedHistogram("Test.Recorder.Duplicate", &destroyed);
  const size_t count = StatisticsRecorder::GetHistogramCount();
  // The first registration keeps the object. Registering the same pointer again returns it
  // unchanged.
  EXPECT_EQ(StatisticsRecorder::RegisterOrDeleteDuplicate(first), first);
  EXPECT_EQ(StatisticsRecorder::RegisterOrDeleteDuplicate(first), first);
  // A different object under a taken name is deleted and the registered one returned. The counter
  // shows that the duplicate's samples were destroyed once.
  EXPECT_EQ(StatisticsRecorder::RegisterOrDeleteDuplicate(second), first);
  EXPECT_EQ(destroyed, 1);
  // Only one entry was added for the name.
  EXPECT_EQ(StatisticsRecorder::GetHistogramCount(), count + 1);

  auto* ranges_a = new BucketRanges(std::vector<int>{0, 3, 7, kMax});
  auto* ranges_b = new BucketRanges(std::vector<int>{0, 3, 7, kMax});
  // Ranges are deduplicated by content: the equal second object yields the first.
  EXPECT_EQ(StatisticsRecorder::RegisterOrDeleteDuplicateRanges(ranges_a),
            ranges_a);
  EXPECT_EQ(StatisticsRecorder::RegisterOrDeleteDuplicateRanges(ranges_b),
            ranges_a);
}

TEST(HistogramTimeTest, MillisecondsTruncateTowardZeroAndClamp) {
  HistogramTester tester;
  HistogramBase* histogram = Histogram::FactoryTimeGet(
      "Test.Times.Truncate", Milliseconds(1), Seconds(10), 50, kFlags);
  // FactoryTimeGet stores its bounds in milliseconds, so 1 ms..10 s matches (1, 10000, 50).
  EXPECT_TRUE(histogram->HasConstructionArguments(1, 10000, 50));
  histogram->AddTimeMilliseconds(Microseconds(1999));   // 1 ms
  histogram->AddTimeMilliseconds(Microseconds(-1999));  // -1, clamped to 0
  histogram->AddTimeMilliseconds(TimeDelta::Max());     // the last bucket
  EXPECT_EQ(tester.GetBucketCount("Test.Times.Truncate", 1), 1);
  EXPECT_EQ(tester.GetBucketCount("Test.Times.Truncate", 0), 1);
  // The overflow bucket is keyed by its start, 10000.
  EXPECT_EQ(tester.GetBucketCount("Test.Times.Truncate", 10000), 1);

  // Bounds past the sample range are clamped, not cut to 32 bits.
  HistogramBase* long_bounds = Histogram::FactoryTimeGet(
      "Test.Times.LongBounds", Milliseconds(1), Days(30), 50, kFlags);
  // 30 days is 2,592,000,000 ms, above the sample range. It clamps to kMax and is then stored as
  // kMax - 1.
  EXPECT_TRUE(long_bounds->HasConstructionArguments(1, kMax - 1, 50));
}

TEST(HistogramFunctionsTest, TimesHistograms) {
  HistogramTester tester;
  RecordTimesHistogram("Test.Times", Seconds(25));  // the overflow bucket
  RecordTimesHistogram(std::string("Test.Times"), Milliseconds(5));
  // 25 s is 25000 ms, past the 10000 maximum.
  EXPECT_EQ(tester.GetBucketCount("Test.Times", 10000), 1);
  EXPECT_EQ(tester.GetBucketCount("Test.Times", 5), 1);
  EXPECT_TRUE(StatisticsRecorder::FindHistogram("Test.Times")
                  ->HasConstructionArguments(1, 10000, 50));

  RecordCustomTimesHistogram("Test.CustomTimes", Milliseconds(40),
                             Milliseconds(1), Milliseconds(100), 100);
  // With 1..100 ms in 100 buckets, 40 ms has a bucket starting at 40.
  EXPECT_EQ(tester.GetBucketCount("Test.CustomTimes", 40), 1);
  EXPECT_TRUE(StatisticsRecorder::FindHistogram("Test.CustomTimes")
                  ->HasConstructionArguments(1, 100, 100));
}

TEST(HistogramFunctionsTest, MicrosecondsNeedTheHighResolutionClock) {
  HistogramTester tester;
  // With a coarse clock, the sample below is dropped even though the histogram is created.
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
  // The bounds here are microseconds, so 500 µs lands at 500.
  EXPECT_EQ(tester.GetBucketCount("Test.Microseconds", 500), 1);
  // TimeDelta::Min() clamps to the smallest sample and lands in the underflow bucket 0.
  EXPECT_EQ(tester.GetBucketCount("Test.Microseconds", 0), 1);
  EXPECT_TRUE(StatisticsRecorder::FindHistogram("Test.Microseconds")
                  ->HasConstructionArguments(1, 1000, 100));
  // Restores the default clock for later tests.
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

// The whole text: header, newline, body.
std::string Ascii(const HistogramBase* histogram) {
  std::string text;
  histogram->WriteAscii(&text);
  return text;
}

TEST(HistogramOutputTest, BucketedTextIsExact) {
  HistogramBase* histogram =
      LinearHistogram::FactoryGet("Test.Ascii.Linear", 1, 3, 4, kFlags);
  // Buckets [0,1), [1,2), [2,3) and [3,kMax).
  ASSERT_EQ(Boundaries(histogram), (std::vector<int>{0, 1, 2, 3, kMax}));
  histogram->Add(1);
  histogram->Add(1);
  histogram->Add(3);
  const std::string empty_bar = "O" + std::string(72, ' ');
  // The bucketed header adds the mean: a sum of 5 over 3 samples gives 1.7. Labels are padded to 3
  // columns, the one digit of the largest minimum plus 2. Counts 2 and 1 stay unscaled, and 2 of 3
  // is 66.7%. The braces show the share of samples in lower buckets, from the second bucket on.
  EXPECT_EQ(Ascii(histogram),
            "Histogram: Test.Ascii.Linear recorded 3 samples, mean = 1.7 "
            "(flags = 0x1)\n"
            "0  " +
                empty_bar +
                " (0 = 0.0%)\n"
                "1  --O" +
                std::string(70, ' ') +
                " (2 = 66.7%) {0.0%}\n"
                "2  " +
                empty_bar +
                " (0 = 0.0%) {66.7%}\n"
                "3  -O" +
                std::string(71, ' ') + " (1 = 33.3%) {66.7%}\n");

  // Nothing recorded: no mean, and the whole run of empty buckets folds.
  HistogramBase* unused =
      Histogram::FactoryGet("Test.Ascii.Empty", 1, 100, 10, 0);
  // With flags 0 the header has no flags part.
  EXPECT_EQ(Ascii(unused),
            "Histogram: Test.Ascii.Empty recorded 0 samples\n0 ... \n");
}

TEST(HistogramOutputTest, BarsAreScaledToTheLargestCount) {
  HistogramBase* histogram =
      LinearHistogram::FactoryGet("Test.Ascii.Scaled", 1, 3, 4, 0);
  // 144 is over 72, so the scale is 0.5: 144 draws 72 dashes and 2 draws one. 144 of 146 samples
  // is 98.6%, and 2 of 146 is 1.4%.
  histogram->AddCount(1, 144);
  histogram->AddCount(2, 2);
  const std::string text = Ascii(histogram);
  EXPECT_NE(text.find("\n1  " + std::string(72, '-') + "O (144 = 98.6%) "),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("\n2  -O" + std::string(71, ' ') + " (2 = 1.4%) "),
            std::string::npos)
      << text;
}

TEST(HistogramOutputTest, SparseTextHasNoMeanAndNoCumulativeShare) {
  HistogramBase* sparse = SparseHistogram::FactoryGet("Test.Ascii.Sparse", 0);
  sparse->AddCount(5, 3);
  sparse->Add(-10);
  // Entries print in value order. The width is 3 (one digit of 5, plus 2), so "-10" fills it and
  // its bar follows directly.
  EXPECT_EQ(Ascii(sparse), "Histogram: Test.Ascii.Sparse recorded 4 samples\n"
                           "-10-O" +
                               std::string(71, ' ') +
                               " (1 = 25.0%)\n"
                               "5  ---O" +
                               std::string(69, ' ') + " (3 = 75.0%)\n");
}

// A negative count, as a damaged metrics file can hold, prints with its
// value and no bar, in both the bucketed and the sparse text.
TEST(HistogramOutputTest, NegativeCountsPrintWithoutABar) {
  auto* histogram = static_cast<Histogram*>(
      LinearHistogram::FactoryGet("Test.Ascii.Negative", 1, 3, 4, 0));
  // Containers built outside any histogram. Adding -7 to 2 leaves -5 in bucket 1, and 3 then -5
  // leaves -2 at value 5.
  SampleVector bucketed(1, histogram->bucket_ranges());
  bucketed.Accumulate(1, 2);
  bucketed.Accumulate(3, 1);
  bucketed.Accumulate(1, -7);
  SampleMap sparse(2);
  sparse.Accumulate(5, 3);
  sparse.Accumulate(5, -5);
  sparse.Accumulate(9, 1);
  const std::string empty_bar = "O" + std::string(72, ' ');
  for (const HistogramSamples* samples :
       {static_cast<const HistogramSamples*>(&bucketed),
        static_cast<const HistogramSamples*>(&sparse)}) {
    const Value::Dict graph = samples->ToGraphDict("Test.Ascii.Negative", 0);
    const std::string* body = graph.FindString("body");
    ASSERT_NE(body, nullptr);
    // The bucketed line follows another line, so it is searched with its leading newline. The
    // sparse body starts with value 5.
    const std::string line = samples == &bucketed ? "\n1  " + empty_bar + " (-5 = "
                                                  : "5  " + empty_bar + " (-2 = ";
    EXPECT_NE(body->find(line), std::string::npos) << *body;
  }
}

TEST(StatisticsRecorderTest, WriteGraphFiltersAndSorts) {
  // The names are recorded out of order so that the sorted output means something.
  for (const char* name : {"Test.Graph.Setup.B", "Test.Graph.Setup.A",
                           "Test.Graph.Setup", "Test.Graph.setup.Lower"}) {
    RecordSparseHistogram(name, 1);
  }
  HistogramBase* hidden = SparseHistogram::FactoryGet(
      "Test.Graph.Setup.Hidden", HistogramBase::kExcludeFromDumpFlag);
  hidden->Add(1);

  std::string graph;
  // Only names containing "Graph.Setup" with that exact case match. The lower-case name and the
  // excluded one are left out, and each match is followed by a blank line.
  StatisticsRecorder::WriteGraph("Graph.Setup", &graph);
  std::string expected = "Collections of histograms for Graph.Setup\n";
  for (const char* name :
       {"Test.Graph.Setup", "Test.Graph.Setup.A", "Test.Graph.Setup.B"}) {
    expected += Ascii(StatisticsRecorder::FindHistogram(name)) + "\n";
  }
  EXPECT_EQ(graph, expected);

  std::string all;
  // An empty query uses the "all" title and includes the lower-case name, but still leaves out the
  // excluded one.
  StatisticsRecorder::WriteGraph("", &all);
  EXPECT_TRUE(all.starts_with("Collections of all histograms\n"));
  EXPECT_NE(all.find("Test.Graph.setup.Lower"), std::string::npos);
  EXPECT_EQ(all.find("Hidden"), std::string::npos);

  // With the last argument false, the match ignores case, so the upper-case query finds the
  // lower-case name alone.
  EXPECT_EQ(StatisticsRecorder::WithName(StatisticsRecorder::GetHistograms(),
                                         "GRAPH.SETUP.LOWER", false)
                .size(),
            1u);
}

TEST(HistogramTest, DeltasMoveUnloggedSamplesToLogged) {
  HistogramBase* histogram =
      Histogram::FactoryGet("Test.Delta", 1, 1000, 20, kFlags);
  histogram->AddCount(10, 2);
  // The first delta takes both samples and their sum of 20 (10 × 2) and moves them to logged.
  std::unique_ptr<HistogramSamples> first = histogram->SnapshotDelta();
  EXPECT_EQ(first->TotalCount(), 2);
  EXPECT_EQ(first->sum(), 20);
  histogram->Add(500);
  // The final delta reports the unlogged sample but leaves it unlogged, so the next delta still
  // sees it.
  EXPECT_EQ(histogram->SnapshotFinalDelta()->TotalCount(), 1);
  EXPECT_EQ(histogram->SnapshotDelta()->TotalCount(),
            1);  // final changed nothing
  // Nothing new since the last delta.
  EXPECT_EQ(histogram->SnapshotDelta()->TotalCount(), 0);
  // The full snapshot counts all three, logged and unlogged.
  EXPECT_EQ(histogram->SnapshotSamples()->TotalCount(), 3);

  histogram->Add(7);
  std::unique_ptr<HistogramSamples> unlogged =
      histogram->SnapshotUnloggedSamples();
  // Marks exactly the snapshot just taken as logged.
  histogram->MarkSamplesAsLogged(*unlogged);
  EXPECT_EQ(histogram->SnapshotUnloggedSamples()->TotalCount(), 0);
  EXPECT_EQ(histogram->SnapshotSamples()->TotalCount(), 4);

  // The same for the sparse kind.
  HistogramBase* sparse = SparseHistogram::FactoryGet("Test.Delta.Sparse", 0);
  sparse->AddCount(-4, 3);
  EXPECT_EQ(sparse->SnapshotFinalDelta()->TotalCount(), 3);
  // The sparse delta holds the exact value -4 with its count.
  EXPECT_EQ(sparse->SnapshotDelta()->GetCount(-4), 3);
  EXPECT_EQ(sparse->SnapshotDelta()->TotalCount(), 0);
  EXPECT_EQ(sparse->SnapshotSamples()->GetCount(-4), 3);
}

TEST(HistogramTest, FindCorruptionAllowsASmallCountDifference) {
  HistogramBase* histogram =
      LinearHistogram::FactoryGet("Test.Corruption", 1, 9, 10, kFlags);
  // One sample at 3, so the bucket total and the redundant count are both 1.
  histogram->Add(3);
  // Each pickle shifts only the redundant count. A difference of up to 5 either way passes, and 6
  // sets the high or low bit.
  struct Case {
    int64_t extra_count;
    uint32_t found;
  } cases[] = {
      {0, 0},
      {5, 0},
      {6, HistogramBase::kCountHighError},
      {-5, 0},
      {-6, HistogramBase::kCountLowError},
  };
  for (const Case& c : cases) {
    // A fresh snapshot per case, so the shifts do not add up across cases.
    std::unique_ptr<HistogramSamples> samples = histogram->SnapshotSamples();
    // A pickle with a redundant count but no entries shifts the count alone.
    Pickle pickle;
    // Sum 0 and the shift as the redundant count. With no entries after them, the entry iterator
    // starts done and AddFromPickle succeeds.
    pickle.WriteInt64(0);
    pickle.WriteInt(static_cast<int>(c.extra_count));
    PickleIterator iterator(pickle);
    EXPECT_TRUE(samples->AddFromPickle(&iterator));
    EXPECT_EQ(histogram->FindCorruption(*samples), c.found) << c.extra_count;
  }
}

TEST(HistogramTest, SerializedInfoAndParameters) {
  HistogramBase* linear =
      LinearHistogram::FactoryGet("Test.Info", 1, 9, 10, kFlags);
  Pickle pickle;
  // For a bucketed kind the info is the name, flags, minimum, maximum, bucket count and range
  // checksum, with nothing after.
  linear->SerializeInfo(&pickle);
  PickleIterator iterator(pickle);
  std::string name;
  uint32_t flags, bucket_count, checksum;
  int minimum, maximum;
  ASSERT_TRUE(iterator.ReadString(&name));
  ASSERT_TRUE(iterator.ReadUInt32(&flags));
  ASSERT_TRUE(iterator.ReadInt(&minimum));
  ASSERT_TRUE(iterator.ReadInt(&maximum));
  ASSERT_TRUE(iterator.ReadUInt32(&bucket_count));
  ASSERT_TRUE(iterator.ReadUInt32(&checksum));
  EXPECT_TRUE(iterator.ReachedEnd());
  EXPECT_EQ(name, "Test.Info");
  // Only kTargetedFlag is set.
  EXPECT_EQ(flags, 1u);
  EXPECT_EQ(minimum, 1);
  EXPECT_EQ(maximum, 9);
  EXPECT_EQ(bucket_count, 10u);
  // The same checksum as the linear 1..9 layout test.
  EXPECT_EQ(checksum, 0xDEED1CDEu);

  const Value::Dict parameters = linear->GetParameters();
  EXPECT_EQ(*parameters.FindString("type"), "LINEAR_HISTOGRAM");
  EXPECT_EQ(parameters.FindInt("min"), 1);
  EXPECT_EQ(parameters.FindInt("max"), 9);
  EXPECT_EQ(parameters.FindInt("bucket_count"), 10);

  // The custom kind adds its inner boundaries; its layout is sorted and
  // holds 0 and the maximum once each.
  std::unique_ptr<BucketRanges> ranges =
      CustomHistogram::CreateRanges({50, 5, 20, 5, 0});
  // {50, 5, 20, 5, 0} becomes {0, 5, 20, 50, kMax}.
  ASSERT_EQ(ranges->size(), 5u);
  const BucketRanges* canonical =
      StatisticsRecorder::RegisterOrDeleteDuplicateRanges(ranges.release());
  const uint64_t hash = HashHistogramName("Test.Info.Custom");
  // Created directly and owned by this test; it is never registered.
  std::unique_ptr<HistogramBase> custom = Histogram::CreateWithSamples(
      CUSTOM_HISTOGRAM, "Test.Info.Custom", canonical,
      std::make_unique<SampleVector>(hash, canonical),
      std::make_unique<SampleVector>(hash, canonical));
  EXPECT_EQ(Boundaries(custom.get()), (std::vector<int>{0, 5, 20, 50, kMax}));
  Pickle custom_pickle;
  custom->SerializeInfo(&custom_pickle);
  PickleIterator custom_iterator(custom_pickle);
  ASSERT_TRUE(custom_iterator.ReadString(&name));
  // Skips the five fixed fields that follow the name.
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(custom_iterator.ReadUInt32(&flags));
  std::vector<int> inner(3);
  // The custom kind then appends only its inner boundaries, without 0 and kMax.
  for (int& boundary : inner) ASSERT_TRUE(custom_iterator.ReadInt(&boundary));
  EXPECT_EQ(inner, (std::vector<int>{5, 20, 50}));
  EXPECT_TRUE(custom_iterator.ReachedEnd());
}

// A store that can be told to take histograms or refuse them.
class FakeStore : public PersistentHistogramStore {
 public:
  std::unique_ptr<HistogramBase>
  CreateHistogramRecord(HistogramType type, std::string_view name,
                        uint64_t name_hash, HistogramBase::Sample,
                        HistogramBase::Sample, const BucketRanges* ranges,
                        int32_t flags, uint32_t* reference) override {
    // Counts every request, refused or not.
    ++created;
    if (!accept) return nullptr;
    *reference = 77;
    // A histogram keeps only a view of its name, so a permanent copy stands in for the caller's
    // text.
    std::unique_ptr<HistogramBase> histogram =
        type == SPARSE_HISTOGRAM
            ? SparseHistogram::CreateWithSamples(
                  GetPermanentName(name),
                  std::make_unique<SampleMap>(name_hash),
                  std::make_unique<SampleMap>(name_hash))
            : Histogram::CreateWithSamples(
                  type, GetPermanentName(name), ranges,
                  std::make_unique<SampleVector>(name_hash, ranges),
                  std::make_unique<SampleVector>(name_hash, ranges));
    // Marks the result persistent, which tells store-made histograms apart from heap ones.
    histogram->SetFlags(static_cast<uint16_t>(flags) |
                        HistogramBase::kIsPersistentFlag);
    return histogram;
  }
  void FinishHistogramRecord(uint32_t reference, bool registered) override {
    finished.push_back({reference, registered});
  }
  void ImportHistograms() override { ++imports; }

  bool accept = false;
  int created = 0;
  int imports = 0;
  std::vector<std::pair<uint32_t, bool>> finished;
};

TEST(HistogramFactoryTest, APersistentStoreIsAskedFirst) {
  FakeStore store;
  // Installed globally, so it must be removed before `store` goes out of scope.
  SetPersistentHistogramStore(&store);

  HistogramBase* heap =
      Histogram::FactoryGet("Test.Store.Heap", 1, 50, 10, kFlags);
  // While the store refuses, the factory asks it once and then builds on the heap. No record was
  // made, so none is finished.
  EXPECT_EQ(store.created, 1);
  EXPECT_GE(store.imports, 1);  // the lookup imported first
  EXPECT_FALSE(heap->HasFlags(HistogramBase::kIsPersistentFlag));
  EXPECT_TRUE(store.finished.empty());

  store.accept = true;
  HistogramBase* kept = Histogram::FactoryGet(
      "Test.Store.Kept", 1, 50, 10, kFlags | HistogramBase::kIsPersistentFlag);
  HistogramBase* sparse =
      SparseHistogram::FactoryGet("Test.Store.Sparse", kFlags);
  // Removed before the checks, while `store` is still alive.
  SetPersistentHistogramStore(nullptr);

  EXPECT_TRUE(kept->HasFlags(HistogramBase::kIsPersistentFlag));
  EXPECT_TRUE(sparse->HasFlags(HistogramBase::kIsPersistentFlag));
  // Both accepted records were finished as registered, with the store's reference.
  EXPECT_EQ(store.finished,
            (std::vector<std::pair<uint32_t, bool>>{{77, true}, {77, true}}));
  // Listings may leave persistent histograms out.
  const StatisticsRecorder::Histograms heap_only =
      StatisticsRecorder::GetHistograms(/*include_persistent=*/false);
  // The store-made histogram is left out when persistent ones are excluded; the heap one stays.
  EXPECT_EQ(std::count(heap_only.begin(), heap_only.end(), kept), 0);
  EXPECT_EQ(std::count(heap_only.begin(), heap_only.end(), heap), 1);
}

}  // namespace
}  // namespace base
