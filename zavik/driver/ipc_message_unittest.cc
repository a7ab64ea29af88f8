/*
 * Tests how IpcMessage handles attachments, using a test attachment whose kind is set in its
 * constructor. It checks that reads go in order, that an unknown kind is refused while index 0 is
 * still written, and that a warning is logged for unread attachments, caught by a log handler that
 * stores lines in a vector.
 */
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/logging.h"
#include "zavik/driver/ipc_message.h"

namespace zavik::driver {
namespace {

class Attachment : public MessageAttachment {
 public:
  explicit Attachment(uint32_t type) : type_(type) {}
  uint32_t GetType() const override { return type_; }

 private:
  uint32_t type_;
};

std::vector<std::string>* g_lines = nullptr;
// Stores each line from position start onward, so the check on the warning text does not depend on
// the line's prefix.
bool Capture(int, const char*, int, size_t start, const std::string& line) {
  if (g_lines) g_lines->push_back(line.substr(start));
  return true;
}

TEST(IpcMessageTest, AttachmentsAreReadOnlyInWriteOrder) {
  IpcMessage message;
  EXPECT_FALSE(message.HasAttachments());
  auto a = std::make_shared<Attachment>(0);
  auto b = std::make_shared<Attachment>(4);
  EXPECT_TRUE(message.WriteAttachment(a));
  EXPECT_TRUE(message.WriteAttachment(b));
  EXPECT_TRUE(message.HasAttachments());

  std::shared_ptr<base::PickleAttachment> out;
  // skip reads past the first index, so the next read sees index 1 while nothing has been
  // consumed. The refusal leaves consumed at 0, so iter below can still start from index 0.
  base::PickleIterator skip(message);
  uint32_t first_index = 0;
  ASSERT_TRUE(skip.ReadUInt32(&first_index));
  EXPECT_FALSE(message.ReadAttachment(&skip, &out));  // index 1 before 0
  EXPECT_EQ(out, nullptr);

  base::PickleIterator iter(message);
  ASSERT_TRUE(message.ReadAttachment(&iter, &out));
  EXPECT_EQ(out, a);
  ASSERT_TRUE(message.ReadAttachment(&iter, &out));
  EXPECT_EQ(out, b);
  // Only two indices were written, so the third ReadUInt32 fails before the set is asked.
  EXPECT_FALSE(message.ReadAttachment(&iter, &out));  // no more indices
}

TEST(IpcMessageTest, UnknownKindIsRefusedAndZeroWritten) {
  IpcMessage message;
  EXPECT_TRUE(message.WriteAttachment(std::make_shared<Attachment>(1)));
  EXPECT_FALSE(message.WriteAttachment(std::make_shared<Attachment>(5)));
  EXPECT_EQ(message.attachment_set()->size(), 1u);
  base::PickleIterator iter(message);
  uint32_t index = 9;
  ASSERT_TRUE(iter.ReadUInt32(&index));
  // Both entries are 0: the first is the accepted attachment's index, and the second is the
  // untouched default for the refused kind 5.
  EXPECT_EQ(index, 0u);
  ASSERT_TRUE(iter.ReadUInt32(&index));
  EXPECT_EQ(index, 0u);

  IpcMessage empty;
  base::PickleIterator none(message);
  std::shared_ptr<base::PickleAttachment> out;
  // The index read from message's bytes succeeds, but empty has no set, so the read still fails.
  EXPECT_FALSE(empty.ReadAttachment(&none, &out));  // no set
}

TEST(IpcMessageTest, UnconsumedAttachmentsAreReported) {
  std::vector<std::string> lines;
  g_lines = &lines;
  auto previous = logging::GetLogMessageHandler();
  logging::SetLogMessageHandler(&Capture);
  {
    IpcMessage message;
    message.WriteAttachment(std::make_shared<Attachment>(2));
    message.WriteAttachment(std::make_shared<Attachment>(3));
    base::PickleIterator iter(message);
    std::shared_ptr<base::PickleAttachment> out;
    // Only one of the two is taken, so the set's destructor at the end of this scope logs 1/2.
    ASSERT_TRUE(message.ReadAttachment(&iter, &out));
  }
  logging::SetLogMessageHandler(previous);
  g_lines = nullptr;
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find(
                "MessageAttachmentSet destroyed with unconsumed attachments: "
                "1/2"),
            std::string::npos);
}

}  // namespace
}  // namespace zavik::driver
