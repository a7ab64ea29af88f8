// An IPC message: a pickle that also carries attachments (objects standing
// for handles that travel beside the bytes). The bytes hold only each
// attachment's index; readers take attachments back strictly in the order
// they were written.
#ifndef ZAVIK_DRIVER_IPC_MESSAGE_H_
#define ZAVIK_DRIVER_IPC_MESSAGE_H_

#include <cstdint>
#include <memory>
#include <vector>

#include "base/pickle.h"
#include "zavik/ref_counted.h"

namespace zavik::driver {

class MessageAttachment : public base::PickleAttachment {
 public:
  // Kinds 0 to 4 are the ones a set accepts.
  virtual uint32_t GetType() const = 0;
};

class MessageAttachmentSet : public RefCounted {
 public:
  MessageAttachmentSet() = default;

  // False (index untouched) for an attachment of an unknown kind.
  bool AddAttachment(std::shared_ptr<MessageAttachment> attachment,
                     uint32_t* index);
  // The attachment at |index| when it is the next one not yet taken; null
  // for any other index.
  std::shared_ptr<MessageAttachment> GetAttachmentAt(uint32_t index);

  size_t size() const { return attachments_.size(); }
  uint32_t consumed() const { return consumed_; }

 private:
  ~MessageAttachmentSet() override;

  std::vector<std::shared_ptr<MessageAttachment>> attachments_;
  uint32_t consumed_ = 0;
};

class IpcMessage : public base::Pickle {
 public:
  IpcMessage() = default;
  ~IpcMessage() override;

  // Writes the attachment's index (0 when it was refused) in every case;
  // returns whether it was added. Only MessageAttachments are accepted.
  bool
  WriteAttachment(std::shared_ptr<base::PickleAttachment> attachment) override;
  bool ReadAttachment(
      base::PickleIterator* iter,
      std::shared_ptr<base::PickleAttachment>* attachment) const override;
  bool HasAttachments() const override;

  MessageAttachmentSet* attachment_set() const { return set_.get(); }

 private:
  Ref<MessageAttachmentSet> set_;
};

}  // namespace zavik::driver

#endif  // ZAVIK_DRIVER_IPC_MESSAGE_H_
