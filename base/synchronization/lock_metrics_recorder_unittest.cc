#include "base/synchronization/lock_metrics_recorder.h"

#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "base/metrics/test/histogram_tester.h"
#include "base/synchronization/lock.h"
#include "base/time/time.h"
#include "win32/kernel32/handles.h"

namespace base {
namespace {

// A name on the default allowed list.
constexpr char kAllowedName[] = "RendererMain";
constexpr char kHistogram[] =
    "Scheduling.ContendedLockAcquisitionTime.BaseLock.RendererMain";

class LockMetricsRecorderTest : public testing::Test {
 protected:
  // Samples reach the histograms only from a high-resolution clock.
  void SetUp() override { ResetClocksForTesting(true); }
  void TearDown() override { ResetClocksForTesting(); }

  // Runs |body| on a thread of its own with a recorder for |name| (null
  // when the name is not allowed).
  template <typename Body>
  static void OnRecordingThread(const char* name, Body body) {
    std::thread([&] {
      EXPECT_EQ(LockMetricsRecorder::ForCurrentThread(), nullptr);
      LockMetricsRecorder::CreateForCurrentThreadIfAllowed(name);
      body(LockMetricsRecorder::ForCurrentThread());
    }).join();
  }
};

TEST_F(LockMetricsRecorderTest, OnlyAllowedThreadsGetARecorder) {
  for (const char* name : {"Worker", "rendererMain", "RendererMain2", " "}) {
    OnRecordingThread(name, [](LockMetricsRecorder* recorder) {
      EXPECT_EQ(recorder, nullptr);
    });
  }
  OnRecordingThread(kAllowedName, [](LockMetricsRecorder* recorder) {
    ASSERT_NE(recorder, nullptr);
    EXPECT_EQ(recorder->thread_name(), kAllowedName);
    EXPECT_EQ(recorder->thread_id(), win32::GetCurrentThreadId());
    // A second request keeps the recorder in place.
    LockMetricsRecorder::CreateForCurrentThreadIfAllowed("Compositor");
    EXPECT_EQ(LockMetricsRecorder::ForCurrentThread(), recorder);
  });
  // Other threads still have none.
  EXPECT_EQ(LockMetricsRecorder::ForCurrentThread(), nullptr);
}

TEST_F(LockMetricsRecorderTest, FlushReportsTheLatestSamples) {
  HistogramTester tester;
  OnRecordingThread(kAllowedName, [&](LockMetricsRecorder* recorder) {
    ASSERT_NE(recorder, nullptr);
    for (int i = 1; i <= 3; ++i) {
      recorder->RecordSample(Microseconds(i), &LockMetricsRecorder::kBaseLock);
    }
    recorder->Flush();
    EXPECT_EQ(tester.GetTotalCount(kHistogram), 3);
    EXPECT_EQ(tester.GetTotalSum(kHistogram), 6);

    // 600 samples overflow the ring: only 89 to 600 remain.
    for (int i = 1; i <= 600; ++i) {
      recorder->RecordSample(Microseconds(i), &LockMetricsRecorder::kBaseLock);
    }
    recorder->Flush();
    EXPECT_EQ(tester.GetTotalCount(kHistogram), 3 + 512);
    EXPECT_EQ(tester.GetTotalSum(kHistogram), 6 + (89 + 600) * 512 / 2);

    // A flush empties the ring.
    recorder->Flush();
    EXPECT_EQ(tester.GetTotalCount(kHistogram), 3 + 512);

    // Exactly a full ring, then one more: the oldest is overwritten.
    for (int i = 1; i <= 513; ++i) {
      recorder->RecordSample(Microseconds(i), &LockMetricsRecorder::kBaseLock);
    }
    recorder->Flush();
    EXPECT_EQ(tester.GetTotalCount(kHistogram), 3 + 512 + 512);
    EXPECT_EQ(tester.GetTotalSum(kHistogram),
              6 + (89 + 600) * 512 / 2 + (2 + 513) * 512 / 2);
  });
}

TEST_F(LockMetricsRecorderTest, CoarseClockRecordsNothing) {
  ResetClocksForTesting(false);
  ASSERT_FALSE(TimeTicks::IsHighResolution());
  HistogramTester tester;
  OnRecordingThread(kAllowedName, [&](LockMetricsRecorder* recorder) {
    ASSERT_NE(recorder, nullptr);
    recorder->RecordSample(Microseconds(5), &LockMetricsRecorder::kBaseLock);
    recorder->Flush();
  });
  EXPECT_EQ(tester.GetTotalCount(kHistogram), 0);
}

TEST_F(LockMetricsRecorderTest, SamplesAboutOneAcquisitionInAThousand) {
  OnRecordingThread(kAllowedName, [](LockMetricsRecorder* recorder) {
    ASSERT_NE(recorder, nullptr);
    int sampled = 0;
    for (int i = 0; i < 100000; ++i) sampled += recorder->ShouldRecord();
    // Expected 100, standard deviation about 10.
    EXPECT_GT(sampled, 40);
    EXPECT_LT(sampled, 200);
  });
}

TEST_F(LockMetricsRecorderTest, ContendedLocksWorkOnRecordingThreads) {
  Lock lock;
  int counter = 0;  // guarded by lock
  auto hammer = [&] {
    for (int i = 0; i < 20000; ++i) {
      AutoLock hold(lock);
      ++counter;
    }
  };
  std::thread plain(hammer);
  OnRecordingThread(kAllowedName, [&](LockMetricsRecorder* recorder) {
    ASSERT_NE(recorder, nullptr);
    hammer();
    recorder->Flush();
  });
  plain.join();
  EXPECT_EQ(counter, 40000);
}

}  // namespace
}  // namespace base
