/*
 * Converts a Report to and from a flat little-endian byte layout; parsing consumes a view piece by
 * piece and accepts the input only when it ends exactly after the last stream.
 */
#include "deps/crashpad/handler/report_file.h"

#include <cstring>

namespace crashpad {

namespace {

constexpr char kMagic[4] = {'Q', 'C', 'R', 'R'};
constexpr uint32_t kFormatVersion = 1;

// Least significant byte first: 0x01020304 is written as 04 03 02 01.
void AppendU32(std::string* out, uint32_t value) {
  for (int shift = 0; shift < 32; shift += 8)
    out->push_back(static_cast<char>((value >> shift) & 0xFF));
}

bool TakeU32(std::string_view* bytes, uint32_t* value) {
  // Leaves the view untouched when fewer than 4 bytes remain.
  if (bytes->size() < 4) return false;
  *value = 0;
  for (int i = 0; i < 4; ++i)
    *value |= uint32_t{static_cast<uint8_t>((*bytes)[i])} << (8 * i);
  bytes->remove_prefix(4);
  return true;
}

}  // namespace

std::string SerializeReport(const Report& report) {
  std::string out(kMagic, sizeof(kMagic));
  AppendU32(&out, kFormatVersion);
  AppendU32(&out, report.process_id);
  AppendU32(&out, static_cast<uint32_t>(report.streams.size()));
  for (const ReportStream& stream : report.streams) {
    AppendU32(&out, stream.type);
    AppendU32(&out, static_cast<uint32_t>(stream.data.size()));
    out += stream.data;
  }
  return out;
}

bool ParseReport(std::string_view bytes, Report* report) {
  if (bytes.size() < sizeof(kMagic) ||
      std::memcmp(bytes.data(), kMagic, sizeof(kMagic)) != 0) {
    return false;
  }
  bytes.remove_prefix(sizeof(kMagic));
  uint32_t version = 0;
  uint32_t count = 0;
  Report parsed;
  if (!TakeU32(&bytes, &version) || version != kFormatVersion ||
      !TakeU32(&bytes, &parsed.process_id) || !TakeU32(&bytes, &count)) {
    return false;
  }
  for (uint32_t i = 0; i < count; ++i) {
    ReportStream stream;
    uint32_t size = 0;
    if (!TakeU32(&bytes, &stream.type) || !TakeU32(&bytes, &size) ||
        size > bytes.size()) {
      return false;
    }
    stream.data.assign(bytes.substr(0, size));
    bytes.remove_prefix(size);
    parsed.streams.push_back(std::move(stream));
  }
  // Leftover bytes make the whole input invalid.
  if (!bytes.empty()) return false;
  *report = std::move(parsed);
  return true;
}

}  // namespace crashpad
