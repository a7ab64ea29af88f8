/*
 * Puts parcels back into sequence order inside a sliding window. Slot head_ + k of entries_ stands
 * for sequence number base_ + k. Present slots form runs of consecutive numbers. Each run's count,
 * byte total, first number and last number are kept accurate on the run's two end slots, so the
 * head slot tells how much can be read right now. Pop and SkipNextSequenceNumber advance base_ and
 * head_ together, and Grow compacts the vector only when it must reallocate. Once the final length
 * is known, the window holds exactly that many minus base_ slots, which is how
 * final_sequence_length() is derived.
 */
#include "zavik/parcel_queue.h"

#include <algorithm>

#include "base/check.h"

namespace zavik {

ParcelQueue::ParcelQueue() = default;
ParcelQueue::~ParcelQueue() = default;

// Empties the window but keeps base_ and final_known_.
void ParcelQueue::Clear() {
  entries_.clear();
  head_ = 0;
}

void ParcelQueue::ResetInitialSequenceNumber(SequenceNumber n) {
  // Only allowed while the window is empty and no final length has been set.
  CHECK(entries_.size() == head_ && !final_known_);
  Clear();
  base_ = n;
}

// offset is n - base_. The vector must reach head_ + offset + 1 slots. If that would reallocate,
// the consumed slots before head_ are erased first. For example, with head_ 5, offset 3 and
// capacity 8, the 9 slots needed shrink to 4.
void ParcelQueue::Grow(uint64_t offset) {
  size_t needed = offset + head_ + 1;
  if (entries_.capacity() < needed && head_ != 0) {
    // Reclaim the slots before the head.
    entries_.erase(entries_.begin(), entries_.begin() + head_);
    head_ = 0;
    needed = offset + 1;
  }
  entries_.resize(needed);
}

bool ParcelQueue::Push(SequenceNumber n, std::unique_ptr<Parcel> parcel) {
  if (n < base_) return false;
  if (final_known_ && n >= final_sequence_length()) return false;
  // The gap limit is inclusive: from base 0, number 1000000 is accepted and 1000001 is not.
  if (n - base_ > kMaxSequenceGap) return false;
  size_t index = n - base_ + head_;
  if (index >= entries_.size()) {
    Grow(n - base_);
    index = n - base_ + head_;
  }
  Entry& entry = entries_[index];
  // A duplicate is refused, and the by-value parcel argument is destroyed on return.
  if (entry.present) return false;

  const uint64_t bytes = parcel->data_size();
  entry.parcel = std::move(parcel);
  entry.present = true;
  uint64_t count = 1;
  uint64_t total = bytes;
  SequenceNumber start = n;
  SequenceNumber end = n;
  // A present neighbour before the slot is the last slot of its run, so it holds that run's
  // totals. A present neighbour after the slot is the first slot of its run, so it holds that
  // run's totals too.
  if (index > head_ && entries_[index - 1].present) {
    const Entry& before = entries_[index - 1];
    start = before.span_start;
    count += before.span_count;
    total += before.span_bytes;
  }
  if (index + 1 < entries_.size() && entries_[index + 1].present) {
    const Entry& after = entries_[index + 1];
    end = after.span_end;
    count += after.span_count;
    total += after.span_bytes;
  }
  // Pop does not advance span_start, so a run whose front was popped can start below base_. Its
  // first live slot is then head_.
  const size_t first = start < base_ ? head_ : head_ + (start - base_);
  const size_t last = head_ + (end - base_);
  CHECK(first < entries_.size() && last < entries_.size());
  // Only the ends of a run are read back, so only the two ends and the new slot are updated. For
  // example, with base 3 holding 3 (30 bytes) and 5 (50 bytes), pushing 4 (40 bytes) gives count
  // 3, 120 bytes, numbers 3 to 5.
  for (size_t i : {first, last, index}) {
    Entry& e = entries_[i];
    CHECK(e.present);
    e.span_count = count;
    e.span_bytes = total;
    e.span_start = start;
    e.span_end = end;
  }
  return true;
}

Parcel* ParcelQueue::head_parcel() const {
  return head_present() ? entries_[head_].parcel.get() : nullptr;
}

bool ParcelQueue::Pop(std::unique_ptr<Parcel>* parcel) {
  // Pop fails on an empty window or a missing head parcel.
  if (window_empty() || !head_present()) return false;
  CHECK(head_ < entries_.size());
  Entry& head = entries_[head_];
  *parcel = std::move(head.parcel);
  // A present slot can be empty after TakeHeadParcelInPlace. It then yields null and counts as 0
  // bytes.
  const uint64_t popped_bytes = *parcel ? (*parcel)->data_size() : 0;
  const SequenceNumber popped = base_;
  ++base_;
  // The new head inherits the run minus the popped parcel. For example, popping 3 from run 3..5
  // (120 bytes, 30 popped) sets slot 4 to count 2 and 90 bytes. Since 5 - 3 > 1, slot 5 gets the
  // same totals.
  if (head_ + 1 < entries_.size() && entries_[head_ + 1].present) {
    Entry& next = entries_[head_ + 1];
    next.span_start = head.span_start;
    next.span_end = head.span_end;
    next.span_count = head.span_count - 1;
    next.span_bytes = head.span_bytes - popped_bytes;
    if (head.span_end - popped > 1) {
      Entry& last = entries_[head_ + (head.span_end - popped)];
      last.span_count = next.span_count;
      last.span_bytes = next.span_bytes;
    }
  }
  head = Entry();
  // Popping the window's last slot resets the whole vector instead of leaving head_ at its end.
  if (head_ + 1 < entries_.size()) {
    ++head_;
  } else {
    Clear();
  }
  return true;
}

// The slot stays present, so the counts still include this parcel while it is out.
std::unique_ptr<Parcel> ParcelQueue::TakeHeadParcelInPlace() {
  CHECK(head_present());
  return std::move(entries_[head_].parcel);
}

void ParcelQueue::RestoreHeadParcel(std::unique_ptr<Parcel> parcel) {
  CHECK(head_present());
  CHECK(!entries_[head_].parcel);
  CHECK(parcel->sequence_number() == base_);
  entries_[head_].parcel = std::move(parcel);
}

bool ParcelQueue::SkipNextSequenceNumber(SequenceNumber n) {
  // A number can be skipped only when it is the next one and no parcel is waiting in its slot.
  if (n != base_ || head_present()) return false;
  if (final_known_ && n >= final_sequence_length()) return false;
  base_ = n + 1;
  // With an empty window, head_ already marks the empty end and stays there.
  if (!window_empty()) {
    ++head_;
    if (head_ >= entries_.size()) Clear();
  }
  return true;
}

bool ParcelQueue::SetFinalSequenceLength(SequenceNumber length) {
  if (final_known_) return false;
  if (length < base_) return false;
  if (length - base_ > kMaxSequenceGap) return false;
  // Refuses a length shorter than the slots already in use, since a parcel may sit in them. In the
  // test, parcel 6 occupies 7 slots, so length 5 fails and 7 succeeds.
  if (length - base_ < entries_.size() - head_) return false;
  final_known_ = true;
  // The window now has exactly length - base_ slots, so final_sequence_length() returns length.
  entries_.resize(head_ + (length - base_));
  // A length equal to base_ leaves nothing to receive, so the storage is freed.
  if (entries_.size() == head_) {
    Clear();
    entries_.shrink_to_fit();
  }
  return true;
}

std::vector<std::unique_ptr<Parcel>> ParcelQueue::ForceTerminateSequence() {
  std::vector<std::unique_ptr<Parcel>> dropped;
  final_known_ = true;
  if (head_present()) {
    // Only the readable run at the head survives, and the final length becomes base_ plus its
    // count. For example, with 0, 1 and 3 queued, slots 0 and 1 are kept, 3 is dropped, and the
    // final length is 2.
    const size_t keep = head_ + entries_[head_].span_count;
    for (size_t i = keep; i < entries_.size(); ++i) {
      if (entries_[i].present) dropped.push_back(std::move(entries_[i].parcel));
    }
    entries_.resize(keep);
  } else {
    // With no head parcel, every queued parcel is dropped and the final length becomes base_.
    for (Entry& entry : entries_) {
      if (entry.present) dropped.push_back(std::move(entry.parcel));
    }
    Clear();
    entries_.shrink_to_fit();
  }
  return dropped;
}

SequenceNumber ParcelQueue::GetCurrentSequenceLength() const {
  // The readable run's length is added to base_. For example, base 3 with run 3..5 gives 6.
  if (window_empty() || !head_present()) return base_;
  return base_ + entries_[head_].span_count;
}

uint64_t ParcelQueue::GetNumAvailableParcels() const {
  return head_present() ? entries_[head_].span_count : 0;
}

uint64_t ParcelQueue::GetNumAvailableBytes() const {
  return head_present() ? entries_[head_].span_bytes : 0;
}

bool ParcelQueue::IsSequenceComplete() const {
  // The whole sequence has arrived once the readable run reaches the final length.
  return final_known_ && GetCurrentSequenceLength() >= final_sequence_length();
}

bool ParcelQueue::IsSequenceFullyConsumed() const {
  // Every number below the final length has been popped or skipped.
  return final_known_ && !head_present() && base_ >= final_sequence_length();
}

}  // namespace zavik
