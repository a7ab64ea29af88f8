/*
 * Builds the feature bits a node starts with from its options, writes them into a message as a
 * one-element 64-bit array and reads them back, and formats node names and link sides as text.
 * Reading a missing or malformed array yields empty features rather than failing.
 */
#include "zavik/features.h"

#include <cstdio>

#include "zavik/api.h"
#include "zavik/message.h"

namespace zavik {

// static
Features Features::FromNodeOptions(const NodeOptions* options) {
  if (!options) return Features();
  uint64_t bits = 0;
  // Only the side-local allocation id maps to a bit; every other id in either list is ignored.
  for (uint64_t i = 0; i < options->num_enabled_features; ++i) {
    if (options->enabled_features[i] == kFeatureSideLocalAllocation) {
      bits |= kSideLocalAllocationBit;
    }
  }
  // The disabled list is applied after the enabled one, so an id that appears in both ends up off.
  for (uint64_t i = 0; i < options->num_disabled_features; ++i) {
    if (options->disabled_features[i] == kFeatureSideLocalAllocation) {
      bits &= ~kSideLocalAllocationBit;
    }
  }
  return Features(bits);
}

uint32_t Features::Serialize(Message& message) const {
  // The returned offset is what the peer passes to Deserialize to find the array.
  const uint32_t offset = message.AllocateArray<uint64_t>(1);
  message.SetArrayElement<uint64_t>(offset, 0, bits_);
  return offset;
}

// static
Features Features::Deserialize(const Message& message, uint32_t offset) {
  // An offset of 0 means no array was written, which reads as no features.
  if (offset == 0) return Features();
  std::span<const uint8_t> elements;
  // A missing array or one shorter than 8 bytes also reads as no features.
  if (!message.GetArrayView(offset, sizeof(uint64_t), &elements) ||
      elements.size() < sizeof(uint64_t)) {
    return Features();
  }
  uint64_t bits;
  // The bytes are copied because the array data may not be aligned for a uint64_t.
  std::memcpy(&bits, elements.data(), sizeof(bits));
  return Features(bits);
}

std::string NodeName::ToString() const {
  char text[33];
  // Each word is zero-padded to 16 hex digits, so the text is always 32 characters plus the
  // terminator, which fits text[33] exactly.
  std::snprintf(text, sizeof(text), "%016llx%016llx",
                static_cast<unsigned long long>(words[0]),
                static_cast<unsigned long long>(words[1]));
  return text;
}

const char* LinkSideToString(LinkSide side) {
  // Any value other than kA prints as "B".
  return side == LinkSide::kA ? "A" : "B";
}

}  // namespace zavik
