/*
 * Runs every test under both policies. The fixture's four observers log their ids 0 to 3 when
 * notified, and an on_notify hook lets an observer change the list during an iteration.
 */
#include "base/observer_list.h"

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "gtest/gtest.h"

namespace base {
namespace {

class Observer {
 public:
  explicit Observer(std::vector<int>* log, int id) : log_(log), id_(id) {}
  void Notify() {
    log_->push_back(id_);
    if (on_notify) on_notify();
  }
  std::function<void()> on_notify;

 private:
  std::vector<int>* log_;
  int id_;
};

// The range-for builds an Iter, which registers a live iterator until the loop ends.
void NotifyAll(ObserverList<Observer>& list) {
  for (Observer& observer : list) observer.Notify();
}

class ObserverListTest : public ::testing::TestWithParam<ObserverListPolicy> {
 protected:
  ObserverListTest() : list_(GetParam()) {
    for (int i = 0; i < 4; ++i) {
      observers_.push_back(std::make_unique<Observer>(&log_, i));
      list_.AddObserver(observers_.back().get());
    }
  }

  // A fresh iteration that also compacts the list when it finishes.
  size_t CountVisited() {
    size_t count = 0;
    for (Observer& observer : list_) {
      (void)observer;
      ++count;
    }
    return count;
  }

  std::vector<int> log_;
  std::vector<std::unique_ptr<Observer>> observers_;
  ObserverList<Observer> list_;
};

TEST_P(ObserverListTest, VisitsInOrderOfAddition) {
  NotifyAll(list_);
  EXPECT_EQ((std::vector<int>{0, 1, 2, 3}), log_);
}

TEST_P(ObserverListTest, RemovalDuringIteration) {
  // Observer 1 removes itself and observer 3; observer 2 is still visited.
  observers_[1]->on_notify = [&] {
    list_.RemoveObserver(observers_[1].get());
    list_.RemoveObserver(observers_[3].get());
  };
  NotifyAll(list_);
  // Slots 1 and 3 are nulled. The iterator moves on to 2, then skips null 3 and ends.
  EXPECT_EQ((std::vector<int>{0, 1, 2}), log_);
  EXPECT_FALSE(list_.HasObserver(observers_[1].get()));
  // Compacted afterwards: a fresh iteration sees exactly the live ones.
  EXPECT_EQ(2u, CountVisited());
}

TEST_P(ObserverListTest, IterationStartsAtFirstLiveObserver) {
  observers_[3]->on_notify = [&] {
    list_.RemoveObserver(observers_[0].get());
    list_.RemoveObserver(observers_[1].get());
    // The leading entries are null now; a new iteration must skip them.
    std::vector<int> seen;
    // This is a second live iteration, so it is reported; stderr is captured for that.
    ObserverListBase::Iterator it(&list_);
    while (void* current = it.GetCurrent()) {
      seen.push_back(current == observers_[2].get() ? 2 : 3);
      it.Advance();
    }
    EXPECT_EQ((std::vector<int>{2, 3}), seen);
  };
  testing::internal::CaptureStderr();
  NotifyAll(list_);
  testing::internal::GetCapturedStderr();
}

TEST_P(ObserverListTest, AdditionDuringIteration) {
  Observer added(&log_, 9);
  observers_[0]->on_notify = [&] { list_.AddObserver(&added); };
  NotifyAll(list_);
  // Under kAllObservers the bound is unlimited, so the addition at index 4 is visited; under
  // kExistingOnly the bound is 4.
  if (GetParam() == ObserverListPolicy::kAllObservers)
    EXPECT_EQ((std::vector<int>{0, 1, 2, 3, 9}), log_);
  else
    EXPECT_EQ((std::vector<int>{0, 1, 2, 3}), log_);
  EXPECT_TRUE(list_.HasObserver(&added));
}

TEST_P(ObserverListTest, NestedIterationIsReportedAndProceeds) {
  bool nested_done = false;
  observers_[1]->on_notify = [&] {
    observers_[1]->on_notify = nullptr;
    // Removing an entry behind the outer iteration's position: compacting
    // now would shift the outer iteration past observer 2.
    list_.RemoveObserver(observers_[0].get());
    NotifyAll(list_);  // Visits 1, 2 and 3.
    nested_done = true;
  };
  testing::internal::CaptureStderr();
  NotifyAll(list_);
  const std::string errors = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(nested_done);
  // Trace: the outer loop visits 0 and 1. Observer 1 nulls 0, and the nested loop skips it and
  // visits 1, 2 and 3. The nested loop is not the last live iterator, so nothing compacts, and the
  // outer loop goes on to 2 and 3.
  EXPECT_EQ((std::vector<int>{0, 1, 1, 2, 3, 2, 3}), log_);
  EXPECT_NE(std::string::npos, errors.find("list_.IsOnlyRemainingNode()"));
  // The outer iteration's end erased the null left for observer 0.
  EXPECT_EQ(3u, CountVisited());
}

TEST_P(ObserverListTest, AddingTwiceIsReportedAndIgnored) {
  testing::internal::CaptureStderr();
  list_.AddObserver(observers_[0].get());
  EXPECT_NE(std::string::npos, testing::internal::GetCapturedStderr().find(
                                   "Observers can only be added once!"));
  // The duplicate was not appended.
  EXPECT_EQ(4u, CountVisited());
}

TEST_P(ObserverListTest, ListDestroyedDuringIteration) {
  auto list = std::make_unique<ObserverList<Observer>>(GetParam());
  list->AddObserver(observers_[0].get());
  list->AddObserver(observers_[1].get());
  // The list's destructor detaches the running iterator.
  observers_[0]->on_notify = [&] { list.reset(); };
  // The iteration ends after the list goes away instead of reading it.
  size_t visited = 0;
  for (Observer& observer : *list) {
    observer.Notify();
    ++visited;
  }
  // After the reset the detached iterator ends the loop, so only observer 0 was visited.
  EXPECT_EQ(1u, visited);
}

TEST_P(ObserverListTest, EmptyAndClear) {
  EXPECT_FALSE(list_.empty());
  observers_[0]->on_notify = [&] { list_.Clear(); };
  // Clear nulls every entry during the iteration, so observers 1 to 3 are skipped.
  NotifyAll(list_);
  EXPECT_EQ((std::vector<int>{0}), log_);
  EXPECT_TRUE(list_.empty());
  EXPECT_EQ(0u, CountVisited());
}

INSTANTIATE_TEST_SUITE_P(Policies, ObserverListTest,
                         ::testing::Values(ObserverListPolicy::kAllObservers,
                                           ObserverListPolicy::kExistingOnly),
                         [](const auto& info) {
                           // Names each instantiation after its policy instead of its index.
                           return info.param ==
                                          ObserverListPolicy::kAllObservers
                                      ? "AllObservers"
                                      : "ExistingOnly";
                         });

}  // namespace
}  // namespace base
