// The ordered containers that thread groups and single-thread workers keep
// under their own locks: a max-heap of admitted task sources by sort key,
// and the set of sleeping workers by creation number. Neither locks.
#ifndef BASE_TASK_THREAD_POOL_PRIORITY_QUEUE_H_
#define BASE_TASK_THREAD_POOL_PRIORITY_QUEUE_H_

#include <cstddef>
#include <vector>

#include "base/task/thread_pool/task_source.h"

namespace base {

class WorkerThread;

// True when |b| is served before |a|: higher priority, then fewer running
// workers, then the earlier ready time. Inline: every heap step compares.
inline bool SortKeyBelow(const SourceSortKey& a, const SourceSortKey& b) {
  if (a.priority != b.priority) return a.priority < b.priority;
  if (a.worker_count != b.worker_count) return a.worker_count > b.worker_count;
  return a.ready_time > b.ready_time;
}

class SourcePriorityQueue {
 public:
  SourcePriorityQueue() = default;
  SourcePriorityQueue(const SourcePriorityQueue&) = delete;
  SourcePriorityQueue& operator=(const SourcePriorityQueue&) = delete;
  ~SourcePriorityQueue();

  void Push(AdmittedSource source, const SourceSortKey& key);
  const SourceSortKey& TopKey() const;
  PoolTaskSource* TopSource() const;
  AdmittedSource PopTop();
  // Replaces the top entry's admission, keeping the source's place.
  AdmittedSource SwapTop(AdmittedSource source);
  // Gives a queued source a new key; does nothing when it is not queued.
  void Rekey(PoolTaskSource* source, const SourceSortKey& key);

  bool IsEmpty() const { return heap_.empty(); }
  size_t Size() const { return heap_.size(); }
  size_t CountForeground() const { return counts_[0]; }
  size_t CountBackground() const { return counts_[1]; }
  // Run the sources' cleared tasks on destruction.
  void EnableFlushOnDestroy() { flush_on_destroy_ = true; }

 private:
  struct Entry {
    AdmittedSource source;
    SourceSortKey key;
  };

  static size_t ClassOf(const SourceSortKey& key) {
    return key.priority == 0 ? 1 : 0;
  }
  void Place(size_t index, Entry entry);
  void SiftUp(size_t index, Entry entry);
  void SiftDown(size_t index, Entry entry);

  std::vector<Entry> heap_;
  size_t counts_[2] = {0, 0};
  bool flush_on_destroy_ = false;
};

// Sleeping workers, oldest first. Only the first never carries an idle
// time, so the oldest workers stay and the newest are reclaimed first.
// Kept sorted in a vector (newest first, so that taking the oldest is a
// pop): workers go to sleep and wake under the group lock all the time, and
// a tree would allocate a node on each of them.
class IdleWorkerSet {
 public:
  void Insert(WorkerThread* worker);
  WorkerThread* Take();
  WorkerThread* Peek() const;
  bool Contains(WorkerThread* worker) const;
  void Remove(WorkerThread* worker);
  size_t Size() const { return workers_.size(); }
  bool IsEmpty() const { return workers_.empty(); }

 private:
  // The first position whose worker is not newer than |worker|.
  std::vector<WorkerThread*>::iterator LowerBound(const WorkerThread* worker);
  std::vector<WorkerThread*>::const_iterator
  LowerBound(const WorkerThread* worker) const;

  // By creation number, highest first.
  std::vector<WorkerThread*> workers_;
};

}  // namespace base

#endif  // BASE_TASK_THREAD_POOL_PRIORITY_QUEUE_H_
