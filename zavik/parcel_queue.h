// Parcels of one direction of a route, put back in sending order whatever
// order they arrive in.
#ifndef ZAVIK_PARCEL_QUEUE_H_
#define ZAVIK_PARCEL_QUEUE_H_

#include <cstdint>
#include <memory>
#include <vector>

#include "zavik/parcel.h"

namespace zavik {

class ParcelQueue {
 public:
  // How far ahead of the next number to take a parcel may arrive.
  static constexpr uint64_t kMaxSequenceGap = 1000000;

  ParcelQueue();
  ~ParcelQueue();

  // False (and the parcel destroyed) for a number already taken or queued,
  // at or past the final length, or too far ahead.
  bool Push(SequenceNumber n, std::unique_ptr<Parcel> parcel);
  bool Pop(std::unique_ptr<Parcel>* parcel);
  // The head parcel, left in place; null when absent.
  Parcel* head_parcel() const;
  bool SkipNextSequenceNumber(SequenceNumber n);
  bool SetFinalSequenceLength(SequenceNumber length);
  std::vector<std::unique_ptr<Parcel>> ForceTerminateSequence();

  // Starts an empty queue's numbering at |n| (a router that continues a
  // route elsewhere).
  void ResetInitialSequenceNumber(SequenceNumber n);

  // Takes the head parcel out, leaving its slot present (a two-phase get).
  std::unique_ptr<Parcel> TakeHeadParcelInPlace();
  // Puts a parcel back into the slot TakeHeadParcelInPlace emptied.
  void RestoreHeadParcel(std::unique_ptr<Parcel> parcel);

  SequenceNumber current_sequence_number() const { return base_; }
  SequenceNumber GetCurrentSequenceLength() const;
  uint64_t GetNumAvailableParcels() const;
  uint64_t GetNumAvailableBytes() const;
  bool HasNextParcel() const { return head_present(); }
  bool final_length_known() const { return final_known_; }
  // Only meaningful when the final length is known.
  SequenceNumber final_sequence_length() const {
    return base_ + (entries_.size() - head_);
  }
  bool IsSequenceComplete() const;
  bool IsSequenceFullyConsumed() const;
  bool window_empty() const { return entries_.size() == head_; }

 private:
  struct Entry {
    std::unique_ptr<Parcel> parcel;
    uint64_t span_count = 0;
    uint64_t span_bytes = 0;
    SequenceNumber span_start = 0;
    SequenceNumber span_end = 0;
    bool present = false;
  };

  bool head_present() const {
    return head_ < entries_.size() && entries_[head_].present;
  }
  void Grow(uint64_t offset);
  void Clear();

  std::vector<Entry> entries_;
  size_t head_ = 0;
  bool final_known_ = false;
  SequenceNumber base_ = 0;
};

}  // namespace zavik

#endif  // ZAVIK_PARCEL_QUEUE_H_
