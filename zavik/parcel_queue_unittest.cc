/*
 * Checks ParcelQueue's reordering, its count of readable parcels and bytes, its refusal of
 * duplicates and far numbers, its handling of the final length, and forced termination. The
 * parcels are built with a chosen sequence number and data size so that byte totals can be traced.
 */
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "zavik/parcel_queue.h"

namespace zavik {
namespace {

// The data size is set so that the queue's byte totals can be checked.
std::unique_ptr<Parcel> MakeParcel(SequenceNumber n, size_t bytes = 1) {
  auto parcel = std::make_unique<Parcel>(n);
  parcel->AllocateData(bytes, false, nullptr);
  return parcel;
}

bool Push(ParcelQueue& queue, SequenceNumber n, size_t bytes = 1) {
  return queue.Push(n, MakeParcel(n, bytes));
}

TEST(ParcelQueueTest, RestoresOrderAndCountsTheReadableRun) {
  ParcelQueue queue;
  // Three skips move base_ to 3, so parcel 5 lands two slots past the head.
  ASSERT_TRUE(queue.SkipNextSequenceNumber(0));
  ASSERT_TRUE(queue.SkipNextSequenceNumber(1));
  ASSERT_TRUE(queue.SkipNextSequenceNumber(2));
  ASSERT_TRUE(Push(queue, 5, 50));
  // Parcel 5 is not readable while 3 and 4 are missing.
  EXPECT_EQ(queue.GetNumAvailableParcels(), 0u);
  ASSERT_TRUE(Push(queue, 3, 30));
  EXPECT_EQ(queue.GetNumAvailableParcels(), 1u);
  ASSERT_TRUE(Push(queue, 4, 40));
  // Parcel 4 joins the runs 3 and 5: 30 + 40 + 50 = 120 bytes, and the sequence length is 3 + 3 =
  // 6.
  EXPECT_EQ(queue.GetNumAvailableParcels(), 3u);
  EXPECT_EQ(queue.GetNumAvailableBytes(), 120u);
  EXPECT_EQ(queue.GetCurrentSequenceLength(), 6u);
  for (SequenceNumber n : {3, 4, 5}) {
    std::unique_ptr<Parcel> parcel;
    ASSERT_TRUE(queue.Pop(&parcel));
    EXPECT_EQ(parcel->sequence_number(), n);
    // After popping n, the parcels from n + 1 to 5 remain, which is 5 - n.
    EXPECT_EQ(queue.GetNumAvailableParcels(), 5 - n);
  }
  std::unique_ptr<Parcel> none;
  EXPECT_FALSE(queue.Pop(&none));
}

TEST(ParcelQueueTest, RefusesDuplicatesAndFarNumbers) {
  ParcelQueue queue;
  EXPECT_FALSE(Push(queue, ParcelQueue::kMaxSequenceGap + 1));
  // From base 0, the gap limit itself is still accepted.
  EXPECT_TRUE(Push(queue, ParcelQueue::kMaxSequenceGap));
  EXPECT_TRUE(Push(queue, 0, 7));
  // The duplicate 0 is refused. Only its first 7 bytes count, because 1000000 is not contiguous
  // with 0.
  EXPECT_FALSE(Push(queue, 0, 9));
  EXPECT_EQ(queue.GetNumAvailableBytes(), 7u);
}

TEST(ParcelQueueTest, FinalLength) {
  ParcelQueue queue;
  for (SequenceNumber n = 0; n < 7; ++n)
    ASSERT_TRUE(queue.SkipNextSequenceNumber(n));
  // base_ is 7, so the window gets slots for 7, 8 and 9.
  ASSERT_TRUE(queue.SetFinalSequenceLength(10));
  EXPECT_FALSE(queue.SetFinalSequenceLength(10));
  // Number 10 equals the final length and is refused.
  EXPECT_FALSE(Push(queue, 10));
  EXPECT_TRUE(Push(queue, 9));
  // Parcel 9 alone leaves a gap at 7 and 8.
  EXPECT_FALSE(queue.IsSequenceComplete());
  EXPECT_TRUE(Push(queue, 7));
  EXPECT_TRUE(Push(queue, 8));
  EXPECT_TRUE(queue.IsSequenceComplete());
  EXPECT_FALSE(queue.IsSequenceFullyConsumed());
  std::unique_ptr<Parcel> parcel;
  while (queue.Pop(&parcel)) {
  }
  EXPECT_TRUE(queue.IsSequenceFullyConsumed());

  ParcelQueue ahead;
  ASSERT_TRUE(Push(ahead, 6));
  // Parcel 6 already occupies slot 6, so a final length of 5 would cut it off.
  EXPECT_FALSE(ahead.SetFinalSequenceLength(5));
  EXPECT_TRUE(ahead.SetFinalSequenceLength(7));
}

TEST(ParcelQueueTest, ForceTerminateDropsWhatLiesBeyondAGap) {
  ParcelQueue queue;
  ASSERT_TRUE(Push(queue, 0));
  ASSERT_TRUE(Push(queue, 1));
  ASSERT_TRUE(Push(queue, 3));
  // Parcels 0 and 1 form the head run. Parcel 3 lies past the gap at 2 and is returned as dropped.
  auto dropped = queue.ForceTerminateSequence();
  ASSERT_EQ(dropped.size(), 1u);
  EXPECT_EQ(dropped[0]->sequence_number(), 3u);
  EXPECT_TRUE(queue.final_length_known());
  EXPECT_EQ(queue.final_sequence_length(), 2u);
  EXPECT_TRUE(queue.IsSequenceComplete());
}

}  // namespace
}  // namespace zavik
