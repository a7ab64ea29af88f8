// Writes and reads the protobuf wire format of trace packets. A nested
// message reserves four bytes for its length and fills them in, as a
// redundant varint, when it is finalized, so a message is written in one
// pass into one buffer.
#ifndef DEPS_PERFETTO_PROTO_WRITER_H_
#define DEPS_PERFETTO_PROTO_WRITER_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace perfetto {

class ProtoMessage {
 public:
  // Appends to |buffer|, which must outlive the message.
  explicit ProtoMessage(std::string* buffer);
  ProtoMessage(const ProtoMessage&) = delete;
  ProtoMessage& operator=(const ProtoMessage&) = delete;
  ~ProtoMessage();

  // A varint field; negative numbers take ten bytes, as int64 fields do.
  void AppendVarInt(uint32_t field, uint64_t value);
  void AppendSignedVarInt(uint32_t field, int64_t value) {
    AppendVarInt(field, static_cast<uint64_t>(value));
  }
  void AppendDouble(uint32_t field, double value);
  void AppendString(uint32_t field, std::string_view value);
  void AppendBytes(uint32_t field, const void* data, size_t size);

  // One length-delimited field whose contents are the ranges in order.
  // Returns the field's size, key and length included.
  struct Range {
    const uint8_t* begin;
    const uint8_t* end;
  };
  size_t AppendScatteredBytes(uint32_t field, const std::vector<Range>& ranges);

  // Starts a nested message; it stays valid until the next field of this
  // message or Finalize. Finalizing is implicit then.
  ProtoMessage* BeginNested(uint32_t field);

  // Fills in the length of this message, when nested. Further appends are
  // not allowed.
  void Finalize();

 private:
  ProtoMessage(std::string* buffer, size_t size_offset);
  void FinalizeNested();
  void AppendKey(uint32_t field, uint32_t wire_type);

  std::string* buffer_;
  // Where the reserved length lives; none for a top-level message.
  std::optional<size_t> size_offset_;
  std::unique_ptr<ProtoMessage> nested_;
  bool finalized_ = false;
};

// One field as read back; nested messages are read from |bytes|.
struct ProtoField {
  uint32_t number;
  uint32_t wire_type;  // 0 varint, 1 fixed64, 2 length-delimited, 5 fixed32
  uint64_t integer;    // varint and fixed values
  std::string bytes;   // length-delimited contents
};

// The fields of |data| in order; none when it is not well formed.
std::optional<std::vector<ProtoField>> ParseProto(std::string_view data);

}  // namespace perfetto

#endif  // DEPS_PERFETTO_PROTO_WRITER_H_
