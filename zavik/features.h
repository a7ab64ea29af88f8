// The optional behaviours two nodes agree on when they connect, and the
// text forms of node names and link sides.
#ifndef ZAVIK_FEATURES_H_
#define ZAVIK_FEATURES_H_

#include <cstdint>
#include <string>

namespace zavik {

class Message;
struct NodeOptions;

inline constexpr uint32_t kFeatureSideLocalAllocation = 0xA110C002;

class Features {
 public:
  static constexpr uint64_t kSideLocalAllocationBit = 1;

  Features() = default;
  explicit Features(uint64_t bits) : bits_(bits) {}
  static Features FromNodeOptions(const NodeOptions* options);

  uint64_t bits() const { return bits_; }
  bool side_local_allocation() const { return bits_ & kSideLocalAllocationBit; }
  Features Intersect(Features other) const {
    return Features(bits_ & other.bits_);
  }

  // An array of one 64-bit element in |message|; returns its offset.
  uint32_t Serialize(Message& message) const;
  static Features Deserialize(const Message& message, uint32_t offset);

  bool operator==(const Features&) const = default;

 private:
  uint64_t bits_ = 0;
};

struct NodeName {
  uint64_t words[2] = {0, 0};

  bool is_valid() const { return words[0] != 0 || words[1] != 0; }
  auto operator<=>(const NodeName&) const = default;
  // 32 lower-case hexadecimal digits, word 0 first.
  std::string ToString() const;
};
static_assert(sizeof(NodeName) == 16);

enum class LinkSide : uint8_t { kA = 0, kB = 1 };
inline LinkSide Opposite(LinkSide side) {
  return side == LinkSide::kA ? LinkSide::kB : LinkSide::kA;
}
const char* LinkSideToString(LinkSide side);

}  // namespace zavik

#endif  // ZAVIK_FEATURES_H_
