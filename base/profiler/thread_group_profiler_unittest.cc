#include <unistd.h>

#include <map>
#include <set>
#include <vector>

#include <gtest/gtest.h>

#include "base/functional/bind.h"
#include "base/profiler/thread_group_profiler.h"
#include "base/synchronization/lock.h"
#include "base/synchronization/waitable_event.h"
#include "base/task/single_thread_task_runner.h"
#include "base/task/thread_pool/test/test_thread_pool.h"
#include "base/threading/thread.h"

namespace base {
namespace {

// What the fake client and factory saw, shared across threads.
struct Journal {
  Lock lock;
  std::vector<PlatformThreadId> started;
  std::vector<int32_t> sample_counts;
  std::vector<OnceClosure> finish;  // each profile's completion, unrun
  int completions = 0;
  std::vector<TimeTicks> completed_at;  // when each completion ran
  WaitableEvent completed{WaitableEvent::ResetPolicy::kAutomatic};
};

class FakeBuilder : public ProfileBuilder {
 public:
  explicit FakeBuilder(OnceClosure done) : done_(std::move(done)) {}
  ModuleCache* GetModuleCache() override { return nullptr; }
  void OnSampleCompleted(std::vector<SampleFrame>, TimeTicks) override {}
  void OnProfileCompleted(TimeDelta, TimeDelta) override {
    std::move(done_).Run();
  }
  OnceClosure TakeDone() { return std::move(done_); }

 private:
  OnceClosure done_;
};

class FakeProfiler : public ThreadGroupProfiler::PerThreadProfiler {
 public:
  FakeProfiler(Journal* journal, PlatformThreadId thread_id, int32_t samples,
               std::unique_ptr<ProfileBuilder> builder)
      : journal_(journal), thread_id_(thread_id), samples_(samples),
        builder_(std::move(builder)) {}
  void Start() override {
    AutoLock lock(journal_->lock);
    journal_->started.push_back(thread_id_);
    journal_->sample_counts.push_back(samples_);
    // The test ends the profile when it chooses.
    journal_->finish.push_back(
        static_cast<FakeBuilder*>(builder_.get())->TakeDone());
  }

 private:
  Journal* const journal_;
  const PlatformThreadId thread_id_;
  const int32_t samples_;
  std::unique_ptr<ProfileBuilder> builder_;
};

// Makes a FakeProfiler, recording in |journal|, for each thread profiled.
ThreadGroupProfiler::ProfilerFactory FakeProfilers(Journal* journal) {
  return BindRepeating(
      [](Journal* journal, PlatformThreadId thread_id,
         const StackSamplingProfiler::SamplingParams& params,
         std::unique_ptr<ProfileBuilder> builder,
         std::unique_ptr<ThreadGroupProfilerClient::SamplingTarget>)
          -> std::unique_ptr<ThreadGroupProfiler::PerThreadProfiler> {
        return std::make_unique<FakeProfiler>(
            journal, thread_id, params.samples_per_profile, std::move(builder));
      },
      journal);
}

class FakeClient : public ThreadGroupProfilerClient {
 public:
  StackSamplingProfiler::SamplingParams GetSamplingParams() override {
    StackSamplingProfiler::SamplingParams params;
    params.sampling_interval = Milliseconds(100);
    params.samples_per_profile = 7;
    return params;
  }
  std::unique_ptr<ProfileBuilder>
  CreateProfileBuilder(OnceClosure on_profile_completed) override {
    return std::make_unique<FakeBuilder>(std::move(on_profile_completed));
  }
  std::unique_ptr<SamplingTarget>
  CreateSamplingTarget(uintptr_t, PlatformThreadId) override {
    return std::make_unique<SamplingTarget>();
  }
};

class ThreadGroupProfilerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ThreadGroupProfilerClient::Set(&client_);
    sequence_.Start();
    profiler_ = std::make_unique<ThreadGroupProfiler>(
        sequence_.task_runner(), 3, FakeProfilers(&journal_));
  }
  void TearDown() override {
    Flush();
    // The sequence goes first: a pending completion task must not outlive
    // the profiler.
    sequence_.Stop();
    profiler_.reset();
    ThreadGroupProfilerClient::Set(nullptr);
  }

  // Waits until the profiler's sequence has run what was posted so far.
  void Flush() {
    WaitableEvent done;
    sequence_.task_runner()->PostTask(
        FROM_HERE,
        BindOnce([](WaitableEvent* done) { done->Signal(); }, &done));
    done.Wait();
  }
  void OpenPeriod(TimeDelta length) {
    profiler_->StartProfilingPeriod(
        length,
        BindOnce(&ThreadGroupProfilerTest::RecordCompletion, &journal_));
  }
  static void RecordCompletion(Journal* journal) {
    {
      AutoLock lock(journal->lock);
      ++journal->completions;
      journal->completed_at.push_back(TimeTicks::Now());
    }
    journal->completed.Signal();
  }
  size_t Started() {
    AutoLock lock(journal_.lock);
    return journal_.started.size();
  }
  int Completions() {
    AutoLock lock(journal_.lock);
    return journal_.completions;
  }
  // Waits for the next completion; false when none comes in time.
  bool WaitForCompletion() { return journal_.completed.TimedWait(Seconds(60)); }
  TimeTicks LastCompletedAt() {
    AutoLock lock(journal_.lock);
    return journal_.completed_at.back();
  }

  FakeClient client_;
  Journal journal_;
  Thread sequence_{"profiler sequence"};
  std::unique_ptr<ThreadGroupProfiler> profiler_;
  // Stand-ins for workers' thread objects.
  int worker_a_ = 0;
  int worker_b_ = 0;
};

TEST_F(ThreadGroupProfilerTest, ProfileLengthFollowsThePeriodLeft) {
  struct Case {
    TimeDelta left;
    size_t profiled;
    int32_t samples;
  } cases[] = {
      {Milliseconds(900), 0, 0},
      {Seconds(10), 1, 100},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.left.InMilliseconds());
    profiler_->OnWorkerThreadStarted(&worker_a_);
    OpenPeriod(c.left);
    profiler_->OnWorkerThreadActive(&worker_a_);
    Flush();
    AutoLock lock(journal_.lock);
    ASSERT_EQ(journal_.started.size(), c.profiled);
    if (c.profiled) {
      EXPECT_EQ(journal_.started[0], PlatformThread::CurrentId());
      // Taken just after the period opened: floor(9.99 s / 100 ms) or 100.
      EXPECT_GE(journal_.sample_counts[0], c.samples - 1);
      EXPECT_LE(journal_.sample_counts[0], c.samples);
    }
    AutoUnlock unlock(journal_.lock);
    profiler_->OnWorkerThreadExiting(&worker_a_);
  }
}

TEST_F(ThreadGroupProfilerTest, IdleAndActiveAgainKeepsOneProfiler) {
  profiler_->OnWorkerThreadStarted(&worker_a_);
  OpenPeriod(Seconds(30));
  profiler_->OnWorkerThreadActive(&worker_a_);
  profiler_->OnWorkerThreadIdle(&worker_a_);
  profiler_->OnWorkerThreadActive(&worker_a_);
  Flush();
  EXPECT_EQ(Started(), 1u);
  // An active worker is profiled only inside a period; an idle one never.
  profiler_->OnWorkerThreadStarted(&worker_b_);
  Flush();
  EXPECT_EQ(Started(), 1u);
  profiler_->OnWorkerThreadExiting(&worker_a_);
  profiler_->OnWorkerThreadExiting(&worker_b_);
}

TEST_F(ThreadGroupProfilerTest, LastProfileFinishingCompletesThePeriod) {
  profiler_->OnWorkerThreadStarted(&worker_a_);
  profiler_->OnWorkerThreadActive(&worker_a_);
  // Workers already active when the period opens are profiled.
  OpenPeriod(Seconds(30));
  Flush();
  ASSERT_EQ(Started(), 1u);
  EXPECT_EQ(Completions(), 0);
  OnceClosure finish;
  {
    AutoLock lock(journal_.lock);
    finish = std::move(journal_.finish[0]);
  }
  // As the sampling thread would: the builder's callback posts back.
  std::move(finish).Run();
  Flush();
  Flush();
  EXPECT_EQ(Completions(), 1);
  profiler_->OnWorkerThreadExiting(&worker_a_);
}

TEST_F(ThreadGroupProfilerTest, ExitOfTheLastWorkerCompletesAtThePeriodEnd) {
  // A second more than the minimum a worker needs left to be profiled, so
  // that the workers' reports reach the sequence in time even on a loaded
  // machine.
  constexpr TimeDelta kPeriod = Seconds(2);
  for (bool another_worker_profiled : {false, true}) {
    SCOPED_TRACE(another_worker_profiled);
    const int before = Completions();
    const size_t started = Started();
    profiler_->OnWorkerThreadStarted(&worker_a_);
    profiler_->OnWorkerThreadStarted(&worker_b_);
    // The period ends between these two plus its length.
    const TimeTicks opened_after = TimeTicks::Now();
    OpenPeriod(kPeriod);
    const TimeTicks opened_by = TimeTicks::Now();
    profiler_->OnWorkerThreadActive(&worker_a_);
    profiler_->OnWorkerThreadExiting(&worker_a_);
    if (another_worker_profiled) profiler_->OnWorkerThreadActive(&worker_b_);
    Flush();
    ASSERT_EQ(Started(), started + (another_worker_profiled ? 2 : 1));

    if (!another_worker_profiled) {
      // The exit of the only profiled worker completes the period, but not
      // before its end.
      ASSERT_TRUE(WaitForCompletion());
      EXPECT_EQ(Completions(), before + 1);
      EXPECT_GE((LastCompletedAt() - opened_after).InMicroseconds(),
                kPeriod.InMicroseconds());
      profiler_->OnWorkerThreadExiting(&worker_b_);
      Flush();
      EXPECT_EQ(Completions(), before + 1);
      continue;
    }
    // The other worker's profile holds the period open past its end...
    while (TimeTicks::Now() < opened_by + kPeriod + Milliseconds(200))
      usleep(50 * 1000);
    Flush();
    EXPECT_EQ(Completions(), before);
    // ...until that worker, the last one profiled, exits: the end has
    // passed, so that completes the period.
    profiler_->OnWorkerThreadExiting(&worker_b_);
    ASSERT_TRUE(WaitForCompletion());
    EXPECT_EQ(Completions(), before + 1);
  }
}

TEST_F(ThreadGroupProfilerTest, ExitingWorkerWaitsForTheProfilerUntilShutdown) {
  Thread exiting("exiting worker");
  exiting.Start();
  auto exit_on_thread = [&](const void* worker, WaitableEvent* exited) {
    exiting.task_runner()->PostTask(
        FROM_HERE, BindOnce(
                       [](ThreadGroupProfiler* profiler, const void* worker,
                          WaitableEvent* exited) {
                         profiler->OnWorkerThreadExiting(worker);
                         exited->Signal();
                       },
                       profiler_.get(), worker, exited));
  };
  // Hold the sequence so that the exit tasks cannot run yet.
  WaitableEvent release;
  sequence_.task_runner()->PostTask(
      FROM_HERE,
      BindOnce([](WaitableEvent* release) { release->Wait(); }, &release));
  profiler_->OnWorkerThreadStarted(&worker_a_);
  profiler_->OnWorkerThreadStarted(&worker_b_);

  WaitableEvent a_exited;
  exit_on_thread(&worker_a_, &a_exited);
  EXPECT_FALSE(a_exited.TimedWait(Milliseconds(50)));
  release.Signal();
  EXPECT_TRUE(a_exited.TimedWait(Seconds(10)));

  release.Reset();
  sequence_.task_runner()->PostTask(
      FROM_HERE,
      BindOnce([](WaitableEvent* release) { release->Wait(); }, &release));
  WaitableEvent b_exited;
  exit_on_thread(&worker_b_, &b_exited);
  EXPECT_FALSE(b_exited.TimedWait(Milliseconds(50)));
  // After shutdown an exiting worker no longer waits for the sequence.
  profiler_->Shutdown();
  EXPECT_TRUE(b_exited.TimedWait(Seconds(10)));
  release.Signal();
  // The holding task may still be inside its wait on |release|, which goes
  // with this scope: it must have returned first.
  Flush();
  exiting.Stop();
}

TEST(ThreadGroupProfilerPoolTest, WorkersAreProfiledOnlyWithAProfiler) {
  FakeClient client;
  ThreadGroupProfilerClient::Set(&client);
  for (bool with_profiler : {false, true}) {
    SCOPED_TRACE(with_profiler);
    Journal journal;
    Thread sequence("profiler sequence");
    sequence.Start();
    ThreadGroupProfiler profiler(sequence.task_runner(), 1,
                                 FakeProfilers(&journal));
    profiler.StartProfilingPeriod(Seconds(60), OnceClosure());
    std::set<PlatformThreadId> task_threads;
    Lock task_lock;
    {
      TestThreadPool pool;
      if (with_profiler) pool.foreground_group().SetProfiler(&profiler);
      pool.Start(false);
      scoped_refptr<TaskRunner> runner =
          pool.CreateTaskRunner(PoolTaskTraits());
      for (int i = 0; i < 8; ++i) {
        runner->PostTask(FROM_HERE,
                         BindOnce(
                             [](Lock* lock, std::set<PlatformThreadId>* ids) {
                               usleep(2000);
                               AutoLock hold(*lock);
                               ids->insert(PlatformThread::CurrentId());
                             },
                             &task_lock, &task_threads));
      }
      pool.FlushForTesting();
      // Let the profiler's sequence see the workers' reports.
      WaitableEvent done;
      sequence.task_runner()->PostTask(
          FROM_HERE, BindOnce([](WaitableEvent* e) { e->Signal(); }, &done));
      done.Wait();
      pool.JoinForTesting();
    }
    AutoLock lock(journal.lock);
    if (!with_profiler) {
      EXPECT_TRUE(journal.started.empty());
    } else {
      ASSERT_FALSE(journal.started.empty());
      AutoLock hold(task_lock);
      // Every worker that ran a task was profiled, each once.
      std::set<PlatformThreadId> profiled(journal.started.begin(),
                                          journal.started.end());
      EXPECT_EQ(profiled.size(), journal.started.size());
      for (PlatformThreadId id : task_threads)
        EXPECT_EQ(profiled.count(id), 1u);
    }
    sequence.Stop();
  }
  ThreadGroupProfilerClient::Set(nullptr);
}

}  // namespace
}  // namespace base
