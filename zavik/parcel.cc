/*
 * Holds one parcel's data bytes in exactly one backing chosen by storage_: a shared-memory
 * fragment behind an 8-byte header, a heap block, a received message or block, or a byte array of
 * an outbound message. data_view_ always points into the current backing. Each method that
 * installs data first calls ResetStorage, so an older backing is freed or dropped before a new one
 * is taken. Attached objects are handed out from a moving offset by ConsumeHandles, usually after
 * CopyOutForGet has sized the get.
 */
#include "zavik/parcel.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "base/check.h"
#include "zavik/copy_bytes.h"
#include "zavik/driver_transport.h"

namespace zavik {

namespace {

// A fragment holding parcel data starts with the byte count and a
// reserved word.
constexpr size_t kFragmentHeaderSize = 8;

}  // namespace

Parcel::Parcel(SequenceNumber sequence_number)
    : sequence_number_(sequence_number) {}

Parcel::~Parcel() {
  // Objects not yet handed out are closed with the parcel; null entries are skipped.
  for (Ref<ApiObject>& object : objects_) {
    if (object) object->Close();
  }
  envelope_.reset();
  objects_.clear();
  ResetStorage();
  remote_source_.reset();
}

void Parcel::set_remote_source(Ref<DriverTransport> source) {
  remote_source_ = std::move(source);
}

void Parcel::ResetStorage() {
  // Only a fragment the parcel still owns goes back to its memory; after ReleaseDataFragment,
  // storage_ is kNone, so a handed-off fragment is not freed here.
  if (storage_ == Storage::kFragment && memory_ && fragment_.is_addressable()) {
    memory_->FreeFragment(fragment_);
  }
  memory_.reset();
  fragment_ = Fragment();
  heap_.reset();
  message_.reset();
  data_array_ = 0;
  received_block_.reset();
  data_view_ = {};
  storage_ = Storage::kNone;
}

void Parcel::AllocateData(size_t num_bytes, bool allow_partial,
                          FragmentMemory* memory, bool zero_fill) {
  if (AllocateDataFragment(num_bytes, allow_partial, memory)) return;
  // Heap fallback: reached when num_bytes is 0, memory is null, the size would overflow, or memory
  // has no fragment to give.
  CHECK(num_bytes <= static_cast<size_t>(std::numeric_limits<int64_t>::max()));
  heap_ = zero_fill ? std::make_unique<uint8_t[]>(num_bytes)
                    : std::make_unique_for_overwrite<uint8_t[]>(num_bytes);
  storage_ = Storage::kHeap;
  data_view_ = {heap_.get(), num_bytes};
}

void Parcel::AllocateDataInMessage(std::unique_ptr<Message> message,
                                   size_t num_bytes, bool zero_fill) {
  ResetStorage();
  // Room behind the data for the arrays that describe the parcel's
  // objects, so that they rarely move it.
  constexpr size_t kRoomForObjects = 512;
  data_array_ =
      message->AllocateByteArray(num_bytes, zero_fill, kRoomForObjects);
  storage_ = Storage::kOutbound;
  // An offset of 0 means the message gave no array; data_view_ then stays empty, as ResetStorage
  // left it.
  if (data_array_ != 0) {
    data_view_ = message->MutableArrayBytes(data_array_).first(num_bytes);
  }
  message_ = std::move(message);
}

std::unique_ptr<Message> Parcel::TakeDataMessage(uint32_t* data_array) {
  CHECK(storage_ == Storage::kOutbound);
  *data_array = data_array_;
  std::unique_ptr<Message> message = std::move(message_);
  // message_ is already moved out, so this only clears the view and the array offset.
  ResetStorage();
  return message;
}

bool Parcel::AllocateDataFragment(size_t num_bytes, bool allow_partial,
                                  FragmentMemory* memory) {
  ResetStorage();
  Fragment fragment;
  // The guard keeps num_bytes + 8 from wrapping around size_t.
  if (num_bytes != 0 && memory &&
      num_bytes <= std::numeric_limits<size_t>::max() - kFragmentHeaderSize) {
    fragment = allow_partial
                   ? memory->AllocateFragmentBestEffort(num_bytes +
                                                        kFragmentHeaderSize)
                   : memory->AllocateFragment(num_bytes + kFragmentHeaderSize);
  }
  if (!fragment.is_addressable()) return false;
  CHECK(fragment.size() >= kFragmentHeaderSize);
  storage_ = Storage::kFragment;
  memory_ = WrapRefCounted(memory);
  fragment_ = fragment;
  // A best-effort fragment may be short. For example, asking for 100 bytes needs 108; a 72-byte
  // fragment gives size 64 and a 64-byte view. The header records this size for the receiver.
  const size_t size =
      std::min<size_t>(num_bytes, fragment.size() - kFragmentHeaderSize);
  const uint32_t header[2] = {static_cast<uint32_t>(size), 0};
  std::memcpy(fragment.bytes(), header, sizeof(header));
  data_view_ = {fragment.bytes() + kFragmentHeaderSize, size};
  return true;
}

bool Parcel::AdoptDataFragment(Ref<FragmentMemory> memory,
                               const Fragment& fragment) {
  // The fragment must hold the header plus at least one byte, and start on an 8-byte boundary.
  if (!fragment.is_addressable() || fragment.size() <= kFragmentHeaderSize ||
      fragment.offset() % 8 != 0) {
    return false;
  }
  uint32_t num_bytes;
  std::memcpy(&num_bytes, fragment.bytes(), sizeof(num_bytes));
  // The count comes from shared memory, so it is checked against the fragment before use. This
  // happens before ResetStorage, so a rejected fragment leaves the current data untouched.
  if (num_bytes > fragment.size() - kFragmentHeaderSize) return false;
  ResetStorage();
  storage_ = Storage::kFragment;
  memory_ = std::move(memory);
  fragment_ = fragment;
  data_view_ = {fragment.bytes() + kFragmentHeaderSize, num_bytes};
  return true;
}

void Parcel::SetMessageData(std::unique_ptr<Message> message,
                            std::span<uint8_t> data) {
  ResetStorage();
  storage_ = Storage::kMessage;
  message_ = std::move(message);
  data_view_ = data;
}

void Parcel::SetReceivedData(std::unique_ptr<uint8_t[]> block,
                             std::span<uint8_t> data) {
  ResetStorage();
  storage_ = Storage::kMessage;
  received_block_ = std::move(block);
  data_view_ = data;
}

void Parcel::SetDataSize(size_t num_bytes) {
  // Data can only shrink here.
  CHECK(num_bytes <= data_view_.size());
  data_view_ = data_view_.first(num_bytes);
  if (storage_ == Storage::kOutbound && data_array_ != 0) {
    // The message's array is truncated too, and the view is taken again from the message.
    message_->TruncateLastByteArray(data_array_, num_bytes);
    data_view_ = message_->MutableArrayBytes(data_array_).first(num_bytes);
  }
  if (storage_ == Storage::kFragment) {
    // The header is rewritten so the receiver's byte count matches the shortened view.
    const uint32_t header[2] = {static_cast<uint32_t>(num_bytes), 0};
    std::memcpy(fragment_.bytes(), header, sizeof(header));
  }
}

void Parcel::ReleaseDataFragment() {
  // No FreeFragment here: the caller takes the fragment, via data_fragment() read beforehand, and
  // the parcel stops owning it.
  CHECK(storage_ == Storage::kFragment);
  memory_.reset();
  fragment_ = Fragment();
  data_view_ = {};
  storage_ = Storage::kNone;
}

void Parcel::SetObjects(std::vector<Ref<ApiObject>> objects) {
  objects_ = std::move(objects);
  // A new object list restarts handing out from its first entry.
  objects_offset_ = 0;
}

Result Parcel::CopyOutForGet(uint32_t flags, void* data, size_t requested_bytes,
                             size_t requested_handles, size_t* num_bytes,
                             size_t* num_handles,
                             size_t* handles_to_take) const {
  const bool allow_partial = flags & kGetAllowPartial;
  size_t available_bytes = data_size();
  size_t available_handles = num_objects();
  // For example, with 10 bytes and 2 objects, a partial get of 4 bytes and 1 handle copies 4 bytes
  // and takes 1 handle. A whole get instead writes 10 and 2 and fails.
  if (allow_partial) {
    available_bytes = std::min(available_bytes, requested_bytes);
    available_handles = std::min(available_handles, requested_handles);
  }
  if (num_bytes) *num_bytes = available_bytes;
  if (num_handles) *num_handles = available_handles;
  if (!allow_partial && (requested_bytes < available_bytes ||
                         requested_handles < available_handles)) {
    return kResultResourceExhausted;
  }
  if (available_bytes) CopyBytes(data, data_view().data(), available_bytes);
  *handles_to_take = available_handles;
  return kResultOk;
}

void Parcel::ConsumeHandles(std::span<Handle> out) {
  CHECK(out.size() <= num_objects());
  for (Handle& handle : out) {
    // Advancing objects_offset_ shrinks objects_view and num_objects, and the destructor then
    // closes only the objects left.
    handle = ApiObject::ReleaseAsHandle(std::move(objects_[objects_offset_++]));
  }
}

}  // namespace zavik
