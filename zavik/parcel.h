// A parcel: the bytes and objects of one message along a route, with its
// sequence number.
#ifndef ZAVIK_PARCEL_H_
#define ZAVIK_PARCEL_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "zavik/api_object.h"
#include "zavik/driver_object_holder.h"
#include "zavik/fragment.h"
#include "zavik/message.h"
#include "zavik/node_messages.h"

namespace zavik {

class DriverTransport;

class Parcel {
 public:
  explicit Parcel(SequenceNumber sequence_number = 0);
  Parcel(const Parcel&) = delete;
  Parcel& operator=(const Parcel&) = delete;
  ~Parcel();

  SequenceNumber sequence_number() const { return sequence_number_; }
  void set_sequence_number(SequenceNumber n) { sequence_number_ = n; }

  // The transport of the node link that delivered the parcel; null for
  // parcels made on this node.
  const Ref<DriverTransport>& remote_source() const { return remote_source_; }
  void set_remote_source(Ref<DriverTransport> source);

  // Room for |num_bytes| bytes, from |memory| when it can give a fragment,
  // else from the heap: zeroed, unless |zero_fill| is false because the
  // caller writes every byte at once.
  void AllocateData(size_t num_bytes, bool allow_partial,
                    FragmentMemory* memory, bool zero_fill = true);
  // Room for the data in a fragment of |memory|; false (and no storage)
  // when it has none to give.
  bool AllocateDataFragment(size_t num_bytes, bool allow_partial,
                            FragmentMemory* memory);
  // Room for |num_bytes| bytes as the next byte array of |message|, the
  // message that is to carry the parcel, so that sending it copies nothing;
  // zeroed as for AllocateData.
  void AllocateDataInMessage(std::unique_ptr<Message> message, size_t num_bytes,
                             bool zero_fill);
  bool has_data_message() const { return storage_ == Storage::kOutbound; }
  // Hands over the message holding the data, with the offset of the data's
  // array (0 for no data); the parcel is left without data.
  std::unique_ptr<Message> TakeDataMessage(uint32_t* data_array);
  // Takes a fragment received from the peer as the data; false (releasing
  // |memory|) when the fragment is unmapped, too small, misaligned or its
  // byte count runs past it.
  bool AdoptDataFragment(Ref<FragmentMemory> memory, const Fragment& fragment);
  // The bytes of a received message, kept without copying.
  void SetMessageData(std::unique_ptr<Message> message,
                      std::span<uint8_t> data);
  // The bytes of a received message's block, kept without copying;
  // |data| lies inside |block|.
  void SetReceivedData(std::unique_ptr<uint8_t[]> block,
                       std::span<uint8_t> data);
  void SetDataSize(size_t num_bytes);
  // Hands a fragment-backed parcel's fragment to its receiver.
  void ReleaseDataFragment();
  bool has_data_fragment() const { return storage_ == Storage::kFragment; }
  const Fragment& data_fragment() const { return fragment_; }
  FragmentMemory* data_fragment_memory() const { return memory_.get(); }

  std::span<uint8_t> data_view() const { return data_view_; }
  size_t data_size() const { return data_view_.size(); }

  void SetObjects(std::vector<Ref<ApiObject>> objects);
  // The objects not yet handed out.
  std::span<Ref<ApiObject>> objects_view() {
    return std::span(objects_).subspan(objects_offset_);
  }
  size_t num_objects() const { return objects_.size() - objects_offset_; }
  // Moves the first |out.size()| objects of the view into |out|.
  void ConsumeHandles(std::span<Handle> out);
  // Sizes a get of this parcel into a caller's buffers of |requested_bytes|
  // and |requested_handles|: writes through |num_bytes| and |num_handles|
  // what the parcel holds, or with kGetAllowPartial what fits, and copies
  // that much data into |data|. Returns kResultResourceExhausted, copying
  // nothing, when a whole get does not fit; else kResultOk with the number
  // of handles to take in |handles_to_take|.
  Result CopyOutForGet(uint32_t flags, void* data, size_t requested_bytes,
                       size_t requested_handles, size_t* num_bytes,
                       size_t* num_handles, size_t* handles_to_take) const;

  uint64_t num_subparcels() const { return num_subparcels_; }
  uint64_t subparcel_index() const { return subparcel_index_; }
  void set_num_subparcels(uint64_t n) { num_subparcels_ = n; }
  void set_subparcel_index(uint64_t i) { subparcel_index_ = i; }

  void SetEnvelope(DriverObjectHolder envelope) {
    envelope_ = std::move(envelope);
  }

 private:
  enum class Storage { kNone, kFragment, kHeap, kMessage, kOutbound };

  void ResetStorage();

  SequenceNumber sequence_number_;
  Ref<DriverTransport> remote_source_;
  Storage storage_ = Storage::kNone;
  Ref<FragmentMemory> memory_;
  Fragment fragment_;
  std::unique_ptr<uint8_t[]> heap_;
  std::unique_ptr<Message> message_;
  // For kOutbound: the array of |message_| holding the data.
  uint32_t data_array_ = 0;
  std::unique_ptr<uint8_t[]> received_block_;
  std::span<uint8_t> data_view_;
  std::vector<Ref<ApiObject>> objects_;
  size_t objects_offset_ = 0;
  uint64_t num_subparcels_ = 1;
  uint64_t subparcel_index_ = 0;
  DriverObjectHolder envelope_;
};

}  // namespace zavik

#endif  // ZAVIK_PARCEL_H_
