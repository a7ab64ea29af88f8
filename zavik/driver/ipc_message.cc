/*
 * Keeps an IPC message's attachments in a ref-counted set made on the first write. The pickle
 * bytes carry only each attachment's index, and reads take attachments back through that set one
 * at a time. The set counts how many were taken so that its destructor can warn about any that
 * were left.
 */
#include "zavik/driver/ipc_message.h"

#include <utility>

#include "base/logging.h"

namespace zavik::driver {

namespace {
constexpr uint32_t kLastAttachmentType = 4;
}  // namespace

MessageAttachmentSet::~MessageAttachmentSet() {
  if (consumed_ != attachments_.size()) {
    LOG(WARNING) << "MessageAttachmentSet destroyed with unconsumed "
                    "attachments: "
                 << consumed_ << "/" << attachments_.size();
  }
}

bool MessageAttachmentSet::AddAttachment(
    std::shared_ptr<MessageAttachment> attachment, uint32_t* index) {
  // A null attachment is refused here too. A refused attachment is not appended, so the indices of
  // accepted ones stay dense.
  if (!attachment || attachment->GetType() > kLastAttachmentType) return false;
  attachments_.push_back(std::move(attachment));
  *index = static_cast<uint32_t>(attachments_.size() - 1);
  return true;
}

std::shared_ptr<MessageAttachment>
MessageAttachmentSet::GetAttachmentAt(uint32_t index) {
  // Only the next untaken index succeeds. With two attachments and consumed_ at 0, index 1 is
  // refused, and index 0 cannot be taken twice.
  if (index >= attachments_.size() || index != consumed_) return nullptr;
  ++consumed_;
  return attachments_[index];
}

IpcMessage::~IpcMessage() = default;

bool IpcMessage::WriteAttachment(
    std::shared_ptr<base::PickleAttachment> attachment) {
  if (!set_) set_ = MakeRefCounted<MessageAttachmentSet>();
  uint32_t index = 0;
  const bool added = set_->AddAttachment(
      std::dynamic_pointer_cast<MessageAttachment>(std::move(attachment)),
      &index);
  WriteUInt32(index);
  return added;
}

bool IpcMessage::ReadAttachment(
    base::PickleIterator* iter,
    std::shared_ptr<base::PickleAttachment>* attachment) const {
  uint32_t index = 0;
  if (!iter->ReadUInt32(&index)) return false;
  // Without a set, nothing was ever written, so any index that was read is refused.
  if (!set_) return false;
  *attachment = set_->GetAttachmentAt(index);
  return *attachment != nullptr;
}

bool IpcMessage::HasAttachments() const { return set_ && set_->size() != 0; }

}  // namespace zavik::driver
