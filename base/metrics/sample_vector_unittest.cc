/*
 * Tests the bucketed and sparse sample containers. They cover how AtomicSingleSample packs a
 * bucket and a count into one word, when a SampleVector leaves its single sample for a counts
 * array (also under concurrent adds), how values find their buckets, and how a wrapping bucket is
 * reported. They also cover merging, extracting and the pickle form for SampleVector and
 * SampleMap. Entries flattens any container through its iterator into (min, max, count) triples
 * for comparison.
 */
#include <climits>
#include <memory>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/metrics/bucket_ranges.h"
#include "base/metrics/histogram.h"
#include "base/metrics/sample_map.h"
#include "base/metrics/sample_vector.h"
#include "base/metrics/test/histogram_tester.h"
#include "base/pickle.h"

namespace base {
namespace {

using Bucket = HistogramTester::Bucket;
constexpr int kMax = HistogramBase::kSampleType_MAX;

std::vector<Bucket> Entries(const HistogramSamples& samples) {
  std::vector<Bucket> entries;
  for (auto it = samples.Iterator(); !it->Done(); it->Next()) {
    Bucket bucket;
    it->Get(&bucket.min, &bucket.max, &bucket.count);
    entries.push_back(bucket);
  }
  return entries;
}

// buckets + 1 boundaries give buckets buckets. With (1, 100, 50) the tests rely on 5 being its own
// bucket [5,6), 50 lying in [48,51) and 90 in [90,95).
std::unique_ptr<BucketRanges> ExponentialRanges(int minimum, int maximum,
                                                size_t buckets) {
  auto ranges = std::make_unique<BucketRanges>(buckets + 1);
  Histogram::InitializeBucketRanges(minimum, maximum, ranges.get());
  return ranges;
}

// 0, 1, ..., 9, kMax: every value below 9 has its own bucket.
std::unique_ptr<BucketRanges> ExactLinearRanges() {
  std::vector<int> boundaries;
  for (int i = 0; i <= 9; ++i) boundaries.push_back(i);
  boundaries.push_back(kMax);
  return std::make_unique<BucketRanges>(boundaries);
}

// The cases show the count in the high 16 bits and the bucket in the low 16; e.g. bucket 5 with
// count 1 is 0x00010005. A refused add leaves the word unchanged.
TEST(AtomicSingleSampleTest, PacksOnlyWhatFits) {
  struct Case {
    uint32_t start;  // the word before
    size_t bucket;
    int count;
    bool accepted;
    uint32_t word;  // the word after
  } cases[] = {
      {0, 5, 1, true, 0x00010005},
      {0x00010005, 5, 2, true, 0x00030005},
      {0x00010005, 6, 1, false, 0x00010005},  // another bucket
      {0, 65536, 1, false, 0},                // bucket does not fit
      {0, 5, 65536, false, 0},                // count does not fit
      {0xFFFF0005, 5, 1, false, 0xFFFF0005},  // the count would wrap
      {0x00030005, 5, -2, true, 0x00010005},
      {0x00010005, 5, -2, false, 0x00010005},  // more than is there
      {0, 0xFFFF, 0xFFFF, false, 0},           // would read as disabled
      {0x00010005, 9, 0, true, 0x00010005},    // nothing to add
      {AtomicSingleSample::kDisabled, 5, 1, false,
       AtomicSingleSample::kDisabled},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << c.start << " " << c.bucket
                                    << " " << std::dec << c.count);
    HistogramSamples::Metadata meta;
    // Reach the starting word through the public operations.
    if (c.start == AtomicSingleSample::kDisabled) {
      meta.single_sample.Extract(/*disable=*/true);
    } else if (c.start != 0) {
      // Other start words are built by packing their low half as the bucket and their high half as
      // the count.
      ASSERT_TRUE(meta.single_sample.Accumulate(
          c.start & 0xFFFF, static_cast<int>(c.start >> 16)));
    }
    EXPECT_EQ(meta.single_sample.Accumulate(c.bucket, c.count), c.accepted);
    EXPECT_EQ(meta.single_sample.word(), c.word);
  }
}

TEST(SampleVectorTest, OneBucketStaysInTheSingleSample) {
  auto ranges = ExponentialRanges(1, 100, 50);
  SampleVector samples(1, ranges.get());
  EXPECT_TRUE(samples.IsDefinitelyEmpty());
  // 100 adds of 5 stay packed: count 100 and sum 5 × 100 = 500, with no array.
  for (int i = 0; i < 100; ++i) samples.Accumulate(5, 1);
  EXPECT_EQ(samples.TotalCount(), 100);
  EXPECT_EQ(samples.GetCount(5), 100);
  EXPECT_EQ(samples.sum(), 500);
  EXPECT_EQ(samples.redundant_count(), 100);
  EXPECT_FALSE(samples.has_counts());
  EXPECT_FALSE(samples.IsDefinitelyEmpty());

  // A second bucket mounts the counts and moves the packed sample over.
  samples.Accumulate(50, 1);
  EXPECT_TRUE(samples.has_counts());
  EXPECT_EQ(samples.meta()->single_sample.word(),
            AtomicSingleSample::kDisabled);
  EXPECT_EQ(samples.GetCount(5), 100);
  EXPECT_EQ(samples.GetCount(50), 1);
  EXPECT_EQ(samples.TotalCount(), 101);
  EXPECT_EQ(samples.sum(), 550);
  EXPECT_EQ(Entries(samples), (std::vector<Bucket>{{5, 6, 100}, {48, 51, 1}}));

  // A count too large to pack mounts the counts at once.
  SampleVector large(2, ranges.get());
  // 70000 does not fit the 16-bit count (even 65536 is refused above), so the first add mounts the
  // array.
  large.Accumulate(5, 70000);
  EXPECT_TRUE(large.has_counts());
  EXPECT_EQ(large.GetCount(5), 70000);
}

// Threads that pack samples while another mounts the counts lose none of
// them: whoever packed after the mount moves its sample over.
TEST(SampleVectorTest, NoSampleIsLostWhileTheCountsAreMounted) {
  auto ranges = ExponentialRanges(1, 100, 50);
  constexpr int kThreads = 4;
  constexpr int kRounds = 200;
  for (int round = 0; round < kRounds; ++round) {
    SampleVector samples(1, ranges.get());
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&samples, t] {
        for (int i = 0; i < 50; ++i) samples.Accumulate(5, 1);
        if (t == 0) samples.Accumulate(50, 1);  // the mount
        for (int i = 0; i < 50; ++i) samples.Accumulate(5, 1);
      });
    }
    for (std::thread& thread : threads) thread.join();
    // Each thread adds 100 to bucket 5 and thread 0 adds one to bucket 50. A lost packed sample
    // shows as less than 400 here, while the redundant count must still be 4 × 100 + 1; the 200
    // rounds vary the interleaving.
    ASSERT_EQ(samples.GetCount(5), kThreads * 100) << round;
    ASSERT_EQ(samples.GetCount(50), 1) << round;
    ASSERT_EQ(samples.redundant_count(), kThreads * 100 + 1) << round;
  }
}

TEST(SampleVectorTest, ExactLinearLayoutIndexesByValue) {
  auto ranges = ExactLinearRanges();
  SampleVector samples(1, ranges.get());
  samples.Accumulate(0, 1);
  samples.Accumulate(4, 2);
  // 12 lies past the last exact boundary, 9, and folds into bucket 9.
  samples.Accumulate(12, 3);
  EXPECT_EQ(samples.GetCountAtIndex(0), 1);
  EXPECT_EQ(samples.GetCountAtIndex(4), 2);
  EXPECT_EQ(samples.GetCountAtIndex(9), 3);
}

TEST(SampleVectorTest, AWrappingBucketIsReportedOnce) {
  auto ranges = ExactLinearRanges();
  SampleVector samples(0x1234, ranges.get());
  samples.Accumulate(3, 1);
  samples.Accumulate(7, 1);  // counts mounted
  // 1 + 32 × (2^26 − 1) + 30 = 2^31 − 1 = INT_MAX, so the next add crosses the limit.
  for (int i = 0; i < 32; ++i) samples.Accumulate(7, 0x4000000 - 1);
  samples.Accumulate(7, 30);
  ASSERT_EQ(samples.GetCountAtIndex(7), INT_MAX);

  HistogramTester tester;
  samples.Accumulate(7, 1);
  EXPECT_EQ(samples.GetCountAtIndex(7), INT_MIN);
  samples.Accumulate(7, 1);  // still negative: no new report
  // Reason 8 is kBucketCountOverflow, the increment is the count added (1), and the histogram is
  // recorded by its id, 0x1234.
  EXPECT_EQ(tester.GetAllSamples("UMA.NegativeSamples.Reason"),
            (std::vector<Bucket>{{8, 9, 1}}));
  EXPECT_EQ(tester.GetBucketCount("UMA.NegativeSamples.Increment", 1), 1);
  EXPECT_EQ(tester.GetBucketCount("UMA.NegativeSamples.Histogram", 0x1234), 1);
}

TEST(SampleVectorTest, AddSubtractAndExtract) {
  auto ranges = ExponentialRanges(1, 100, 50);
  SampleVector a(1, ranges.get());
  SampleVector b(1, ranges.get());
  a.Accumulate(5, 2);
  b.Accumulate(5, 1);
  b.Accumulate(90, 4);
  a.Add(b);
  EXPECT_EQ(Entries(a), (std::vector<Bucket>{{5, 6, 3}, {90, 95, 4}}));
  EXPECT_EQ(a.sum(), 15 + 360);
  a.Subtract(b);
  // Subtracting b puts bucket 90 back at 0, so it is no longer listed.
  EXPECT_EQ(Entries(a), (std::vector<Bucket>{{5, 6, 2}}));
  EXPECT_EQ(a.redundant_count(), 2);

  // A single-sample source is emptied but may still pack.
  SampleVector single(1, ranges.get());
  single.Accumulate(20, 3);
  SampleVector into(1, ranges.get());
  into.Extract(single);
  EXPECT_EQ(into.GetCount(20), 3);
  EXPECT_EQ(single.sum(), 0);
  EXPECT_EQ(single.redundant_count(), 0);
  EXPECT_EQ(single.TotalCount(), 0);
  EXPECT_FALSE(single.meta()->single_sample.IsDisabled());

  // A source with counts leaves every bucket at 0.
  into.Extract(b);
  EXPECT_EQ(b.TotalCount(), 0);
  EXPECT_EQ(b.sum(), 0);
  EXPECT_TRUE(Entries(b).empty());
  EXPECT_EQ(into.GetCount(90), 4);
}

TEST(SampleVectorTest, ThePickleForm) {
  auto ranges = ExponentialRanges(1, 100, 50);
  auto read = [&](const Pickle& pickle, SampleVector* into) {
    PickleIterator iterator(pickle);
    return into->AddFromPickle(&iterator);
  };

  // A pickle holding only the sum is incomplete: the read fails and the receiver's sum stays 0.
  Pickle only_sum;
  only_sum.WriteInt64(10);
  SampleVector untouched(1, ranges.get());
  EXPECT_FALSE(read(only_sum, &untouched));
  EXPECT_EQ(untouched.sum(), 0);

  SampleVector source(1, ranges.get());
  source.Accumulate(5, 2);
  source.Accumulate(90, 1);
  Pickle whole;
  source.Serialize(&whole);
  SampleVector copy(1, ranges.get());
  EXPECT_TRUE(read(whole, &copy));
  EXPECT_EQ(Entries(copy), Entries(source));
  EXPECT_EQ(copy.sum(), source.sum());

  // A triple that is not one of the receiver's buckets stops the merge
  // after the ones before it.
  Pickle mismatched;
  // Written in the form the read expects: sum (int64), redundant count (int), then per entry min
  // (int), max (int64) and count (int).
  mismatched.WriteInt64(0);
  mismatched.WriteInt(0);
  for (const Bucket& bucket : {Bucket{5, 6, 1}, Bucket{5, 7, 1}}) {
    mismatched.WriteInt(bucket.min);
    mismatched.WriteInt64(bucket.max);
    mismatched.WriteInt(bucket.count);
  }
  SampleVector partial(1, ranges.get());
  // The [5,6) triple merges; [5,7) matches no bucket and makes the read return false.
  EXPECT_FALSE(read(mismatched, &partial));
  EXPECT_EQ(partial.GetCount(5), 1);
}

TEST(SampleMapTest, CountsEachValue) {
  SampleMap samples(1);
  EXPECT_TRUE(samples.IsDefinitelyEmpty());
  samples.Accumulate(-3, 2);
  samples.Accumulate(7, 1);
  EXPECT_EQ(samples.TotalCount(), 3);
  // The sum is −3 × 2 + 7 × 1 = 1.
  EXPECT_EQ(samples.sum(), 1);
  EXPECT_EQ(Entries(samples), (std::vector<Bucket>{{-3, -2, 2}, {7, 8, 1}}));

  // An entry back at 0 is not listed, but the map is not empty.
  SampleMap zero(1);
  zero.Accumulate(5, 1);
  zero.Accumulate(5, -1);
  EXPECT_TRUE(Entries(zero).empty());
  EXPECT_FALSE(zero.IsDefinitelyEmpty());

  // Only entries one value wide fit.
  Pickle pickle;
  pickle.WriteInt64(0);
  pickle.WriteInt(0);
  // The single entry [10,12) is two values wide, so the read fails.
  pickle.WriteInt(10);
  pickle.WriteInt64(12);
  pickle.WriteInt(1);
  PickleIterator iterator(pickle);
  EXPECT_FALSE(samples.AddFromPickle(&iterator));

  SampleMap into(1);
  // Extracting zeroes the source's entries, so it lists none afterwards though the keys remain.
  into.Extract(samples);
  EXPECT_EQ(Entries(into), (std::vector<Bucket>{{-3, -2, 2}, {7, 8, 1}}));
  EXPECT_TRUE(Entries(samples).empty());
}

}  // namespace
}  // namespace base
