/*
 * Writes protobuf wire-format fields into a caller's string and parses a string back into a flat
 * list of fields. A ProtoMessage appends key-prefixed fields directly; BeginNested writes the key,
 * reserves four length bytes and returns a child that appends to the same buffer. A parent keeps
 * at most one open child and finalizes it before its own next field or its own Finalize, so
 * nesting forms a chain closed from the inside out. Finalizing patches the reserved bytes with the
 * child's final size. ParseProto reads one level only; nested contents come back as bytes to parse
 * again.
 */
#include "deps/perfetto/proto_writer.h"

#include <cstdlib>
#include <cstring>

namespace perfetto {

namespace {

// Four bytes of seven payload bits each hold 28 bits.
constexpr size_t kReservedSizeBytes = 4;
// The most a reserved four-byte length can say.
constexpr size_t kMaxNestedSize = (size_t{1} << 28) - 1;

// Little-endian base-128: 300 becomes 0xAC 0x02.
void WriteVarInt(std::string* buffer, uint64_t value) {
  while (value >= 0x80) {
    buffer->push_back(static_cast<char>((value & 0x7F) | 0x80));
    value >>= 7;
  }
  buffer->push_back(static_cast<char>(value));
}

}  // namespace

ProtoMessage::ProtoMessage(std::string* buffer) : buffer_(buffer) {}

ProtoMessage::ProtoMessage(std::string* buffer, size_t size_offset)
    : buffer_(buffer), size_offset_(size_offset) {}

// The child's length gets patched even when the caller never calls Finalize.
ProtoMessage::~ProtoMessage() { Finalize(); }

void ProtoMessage::FinalizeNested() {
  if (nested_) {
    nested_->Finalize();
    nested_.reset();
  }
}

void ProtoMessage::AppendKey(uint32_t field, uint32_t wire_type) {
  // Writing into a finalized message would corrupt its parent.
  if (finalized_) std::abort();
  // The open child must be closed before this key lands, or its length would cover the parent's
  // next field.
  FinalizeNested();
  // Field 4 with wire type 2 gives key 34.
  WriteVarInt(buffer_, (uint64_t{field} << 3) | wire_type);
}

void ProtoMessage::AppendVarInt(uint32_t field, uint64_t value) {
  AppendKey(field, 0);
  WriteVarInt(buffer_, value);
}

void ProtoMessage::AppendDouble(uint32_t field, double value) {
  AppendKey(field, 1);
  char bytes[8];
  std::memcpy(bytes, &value, sizeof(bytes));
  buffer_->append(bytes, sizeof(bytes));
}

void ProtoMessage::AppendString(uint32_t field, std::string_view value) {
  AppendBytes(field, value.data(), value.size());
}

void ProtoMessage::AppendBytes(uint32_t field, const void* data, size_t size) {
  AppendKey(field, 2);
  WriteVarInt(buffer_, size);
  buffer_->append(static_cast<const char*>(data), size);
}

size_t ProtoMessage::AppendScatteredBytes(uint32_t field,
                                          const std::vector<Range>& ranges) {
  const size_t start = buffer_->size();
  size_t total = 0;
  // The total is needed up front because the length precedes the contents; each range needs end
  // not before begin.
  for (const Range& range : ranges) total += range.end - range.begin;
  AppendKey(field, 2);
  WriteVarInt(buffer_, total);
  for (const Range& range : ranges) {
    buffer_->append(reinterpret_cast<const char*>(range.begin),
                    range.end - range.begin);
  }
  // Subtracting start makes this the field's own size even in a non-empty buffer: field 9 with
  // "ab" and "c" gives key, length and three bytes, 5 in all.
  return buffer_->size() - start;
}

ProtoMessage* ProtoMessage::BeginNested(uint32_t field) {
  AppendKey(field, 2);
  const size_t offset = buffer_->size();
  // Zero placeholder bytes, overwritten when the child is finalized.
  buffer_->append(kReservedSizeBytes, '\0');
  // AppendKey has already finalized any earlier child, so the reset only destroys it.
  nested_.reset(new ProtoMessage(buffer_, offset));
  return nested_.get();
}

void ProtoMessage::Finalize() {
  // Repeat calls, such as the destructor after an explicit Finalize, do nothing.
  if (finalized_) return;
  FinalizeNested();
  finalized_ = true;
  if (!size_offset_) return;
  const size_t size = buffer_->size() - *size_offset_ - kReservedSizeBytes;
  if (size > kMaxNestedSize) std::abort();
  for (size_t i = 0; i < kReservedSizeBytes; ++i) {
    // Three continuation bytes and a final one make a padded varint that decodes to the plain
    // size: 7 becomes 0x87 0x80 0x80 0x00.
    uint8_t byte = (size >> (7 * i)) & 0x7F;
    if (i + 1 < kReservedSizeBytes) byte |= 0x80;
    (*buffer_)[*size_offset_ + i] = static_cast<char>(byte);
  }
}

std::optional<std::vector<ProtoField>> ParseProto(std::string_view data) {
  std::vector<ProtoField> fields;
  size_t position = 0;
  // Reads at most ten bytes (shifts 0 to 63); running out of input, or a tenth byte that still has
  // its continuation bit set, fails.
  auto read_varint = [&](uint64_t* value) {
    *value = 0;
    for (int shift = 0; shift < 64; shift += 7) {
      if (position >= data.size()) return false;
      const uint8_t byte = static_cast<uint8_t>(data[position++]);
      *value |= uint64_t{byte & 0x7Fu} << shift;
      if (!(byte & 0x80)) return true;
    }
    return false;
  };
  while (position < data.size()) {
    uint64_t key;
    if (!read_varint(&key)) return std::nullopt;
    ProtoField field{
        static_cast<uint32_t>(key >> 3), static_cast<uint32_t>(key & 7), 0, {}};
    switch (field.wire_type) {
    case 0:
      if (!read_varint(&field.integer)) return std::nullopt;
      break;
    case 1:
    case 5: {
      const size_t width = field.wire_type == 1 ? 8 : 4;
      // Comparing against the remaining count cannot overflow because position never passes
      // data.size().
      if (data.size() - position < width) return std::nullopt;
      std::memcpy(&field.integer, data.data() + position, width);
      position += width;
      break;
    }
    case 2: {
      uint64_t length;
      // Checking length against the remaining bytes, not position plus length, keeps a huge length
      // from wrapping.
      if (!read_varint(&length) || length > data.size() - position)
        return std::nullopt;
      field.bytes.assign(data.substr(position, length));
      position += length;
      break;
    }
    default:
      // Wire types 3, 4, 6 and 7 fail the whole parse rather than being skipped.
      return std::nullopt;
    }
    fields.push_back(std::move(field));
  }
  // Empty input gives an empty list, not nullopt.
  return fields;
}

}  // namespace perfetto
