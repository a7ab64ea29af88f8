/*
 * Implements two containers. SourcePriorityQueue is a binary heap of admitted task sources held in
 * a vector and ordered by SortKeyBelow, so no entry sorts above its top. It writes each source's
 * index into the source itself on every move, which lets Rekey find a source in constant time and
 * re-sift it, and it updates per-class counters on every push, pop and rekey. IdleWorkerSet is a
 * vector of idle workers sorted by creation number; it hands out the earliest-created worker first
 * and marks every other idle worker as idle-since.
 */
#include "base/task/thread_pool/priority_queue.h"

#include <algorithm>
#include <utility>

#include "base/check.h"
#include "base/task/thread_pool/worker_thread.h"

namespace base {

SourcePriorityQueue::~SourcePriorityQueue() {
  // With flush_on_destroy_, each queued source is popped, and the task returned by Clear(nullptr),
  // if any, is run now rather than dropped.
  if (flush_on_destroy_) {
    while (!heap_.empty()) {
      AdmittedSource source = PopTop();
      std::optional<ThreadPoolTask> task = source.Clear(nullptr);
      if (task) {
        std::move(task->task).Run();
      }
    }
  }
  // Any entries left get position -1, so no source still points at a slot of a freed heap.
  for (Entry& entry : heap_) entry.source->set_immediate_queue_position(-1);
  heap_.clear();
}

void SourcePriorityQueue::Place(size_t index, Entry entry) {
  // Every store goes through here, which keeps each source's recorded position equal to its index;
  // Rekey depends on that.
  entry.source->set_immediate_queue_position(static_cast<int64_t>(index));
  heap_[index] = std::move(entry);
}

void SourcePriorityQueue::SiftUp(size_t index, Entry entry) {
  while (index > 0) {
    const size_t parent = (index - 1) / 2;
    // Stops once the parent does not sort below the entry, so ties stay in place.
    if (!SortKeyBelow(heap_[parent].key, entry.key)) break;
    Place(index, std::move(heap_[parent]));
    index = parent;
  }
  Place(index, std::move(entry));
}

void SourcePriorityQueue::SiftDown(size_t index, Entry entry) {
  const size_t size = heap_.size();
  while (true) {
    size_t child = 2 * index + 1;
    if (child >= size) break;
    // Takes the child that does not sort below its sibling; on a tie the left child is kept.
    if (child + 1 < size &&
        SortKeyBelow(heap_[child].key, heap_[child + 1].key))
      ++child;
    if (!SortKeyBelow(entry.key, heap_[child].key)) break;
    Place(index, std::move(heap_[child]));
    index = child;
  }
  Place(index, std::move(entry));
}

void SourcePriorityQueue::Push(AdmittedSource source,
                               const SourceSortKey& key) {
  CHECK(source);
  // counts_ is indexed by the key's class and is adjusted wherever a key enters, leaves or
  // changes.
  ++counts_[ClassOf(key)];
  // Adds one empty slot at the end, which SiftUp fills starting from that last index.
  heap_.emplace_back();
  SiftUp(heap_.size() - 1, Entry{std::move(source), key});
}

const SourceSortKey& SourcePriorityQueue::TopKey() const {
  CHECK(!heap_.empty());
  return heap_.front().key;
}

PoolTaskSource* SourcePriorityQueue::TopSource() const {
  CHECK(!heap_.empty());
  return heap_.front().source.get();
}

AdmittedSource SourcePriorityQueue::PopTop() {
  CHECK(!heap_.empty());
  --counts_[ClassOf(heap_.front().key)];
  // The popped source is marked absent before it leaves, so a later Rekey on it does nothing.
  heap_.front().source->set_immediate_queue_position(-1);
  AdmittedSource top = std::move(heap_.front().source);
  if (heap_.size() > 1) {
    // Move the hole at the root down to the bottom along the larger
    // children (the last entry takes no part), then fill it with the last
    // entry.
    Entry last = std::move(heap_.back());
    heap_.pop_back();
    const size_t size = heap_.size();
    // The path is found from the keys alone, which sit in the heap's own
    // storage; the sources whose positions change along it are then
    // fetched all at once instead of one cache miss per level.
    size_t path[64];
    size_t depth = 0;
    size_t hole = 0;
    while (true) {
      size_t child = 2 * hole + 1;
      if (child >= size) break;
      if (child + 1 < size &&
          SortKeyBelow(heap_[child].key, heap_[child + 1].key)) {
        ++child;
      }
      path[depth++] = child;
      hole = child;
    }
    for (size_t i = 0; i < depth; ++i)
      heap_[path[i]].source->PrefetchImmediateQueuePosition();
    hole = 0;
    for (size_t i = 0; i < depth; ++i) {
      Place(hole, std::move(heap_[path[i]]));
      hole = path[i];
    }
    // Worked with keys ordered as numbers: popping [9,7,8,3,5] takes 5 out as last, the hole moves
    // from 0 to 2 (8 beats 7), 8 fills the root, and 5 sifts up from index 2 and stops under 8,
    // giving [8,7,5,3].
    SiftUp(hole, std::move(last));
  } else {
    heap_.pop_back();
  }
  return top;
}

AdmittedSource SourcePriorityQueue::SwapTop(AdmittedSource source) {
  CHECK(!heap_.empty());
  // Only a handle to the same source may replace the top, so its key, position and counts all stay
  // valid.
  CHECK(source.get() == heap_.front().source.get());
  std::swap(source, heap_.front().source);
  return source;
}

void SourcePriorityQueue::Rekey(PoolTaskSource* source,
                                const SourceSortKey& key) {
  if (heap_.empty()) return;
  const int64_t position = source->immediate_queue_position();
  // Sources not in this heap carry position -1 and are ignored.
  if (position == -1) return;
  CHECK(position >= 0 && static_cast<size_t>(position) < heap_.size());
  const size_t index = static_cast<size_t>(position);
  const SourceSortKey old_key = heap_[index].key;
  --counts_[ClassOf(old_key)];
  ++counts_[ClassOf(key)];
  Entry entry{std::move(heap_[index].source), key};
  // A key that now sorts below the old one can only move toward the leaves, and any other key only
  // toward the root. Lowering the root of [8,7,5,3] to 4 sifts it down past 7 and stops above 3,
  // giving [7,4,5,3].
  if (SortKeyBelow(key, old_key)) {
    SiftDown(index, std::move(entry));
  } else {
    SiftUp(index, std::move(entry));
  }
}

namespace {

// Orders workers newest first, so workers_ runs from the highest creation number at the front to
// the lowest at the back.
bool Newer(const WorkerThread* a, const WorkerThread* b) {
  return a->creation_number() > b->creation_number();
}

}  // namespace

std::vector<WorkerThread*>::iterator
IdleWorkerSet::LowerBound(const WorkerThread* worker) {
  // Binary search by creation number; two workers with equal numbers count as the same worker.
  return std::lower_bound(workers_.begin(), workers_.end(), worker, &Newer);
}

std::vector<WorkerThread*>::const_iterator
IdleWorkerSet::LowerBound(const WorkerThread* worker) const {
  return std::lower_bound(workers_.begin(), workers_.end(), worker, &Newer);
}

void IdleWorkerSet::Insert(WorkerThread* worker) {
  WorkerThread* previous_first = Peek();
  auto it = LowerBound(worker);
  // A worker already present, by creation number, is not inserted twice.
  if (it == workers_.end() ||
      (*it)->creation_number() != worker->creation_number()) {
    workers_.insert(it, worker);
  }
  // Only the back worker, the next one Take returns, stays unmarked. A worker landing elsewhere is
  // marked, and one that becomes the back passes the mark to the worker it displaced: with #3 and
  // #1 idle, inserting #2 marks #2, and inserting #0 then marks #1.
  if (Peek() != worker) {
    worker->MarkIdleSince();
  } else if (previous_first != nullptr) {
    previous_first->MarkIdleSince();
  }
}

WorkerThread* IdleWorkerSet::Take() {
  if (workers_.empty()) return nullptr;
  WorkerThread* first = workers_.back();
  workers_.pop_back();
  // The new back worker is now the next to be taken, so its idle-since mark is cleared.
  if (WorkerThread* next = Peek()) next->ClearIdleSince();
  return first;
}

WorkerThread* IdleWorkerSet::Peek() const {
  return workers_.empty() ? nullptr : workers_.back();
}

bool IdleWorkerSet::Contains(WorkerThread* worker) const {
  auto it = LowerBound(worker);
  return it != workers_.end() &&
         (*it)->creation_number() == worker->creation_number();
}

void IdleWorkerSet::Remove(WorkerThread* worker) {
  auto it = LowerBound(worker);
  // Removing a worker that is not present does nothing.
  if (it != workers_.end() &&
      (*it)->creation_number() == worker->creation_number()) {
    workers_.erase(it);
  }
}

}  // namespace base
