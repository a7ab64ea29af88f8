/*
 * Computes the 64-bit CityHash by choosing a routine by input length. Short inputs mix words read
 * from both ends, and those reads overlap when the length is not a whole multiple. Inputs over 64
 * bytes seed their state from the last 64 bytes and then run a loop over 64-byte blocks from the
 * start. Reads go through memcpy, so the input needs no alignment.
 */
#include "base/hash/city_v10.h"

#include <cstring>
#include <utility>

namespace base::cityhash_v10 {

namespace {

constexpr uint64_t k0 = 0xc3a5c85c97cb3127ULL;
constexpr uint64_t k1 = 0xb492b66fbe98f273ULL;
constexpr uint64_t k2 = 0x9ae16a3b2f90404fULL;
constexpr uint64_t k3 = 0xc949d7c7509e6557ULL;
constexpr uint64_t kMul = 0x9ddfea08eb382d69ULL;

// The hash reads its input as little-endian words, as does this machine.
uint64_t Fetch64(const char* p) {
  uint64_t result;
  // memcpy accepts any alignment of p, where dereferencing a cast pointer would not.
  std::memcpy(&result, p, sizeof(result));
  return result;
}

uint32_t Fetch32(const char* p) {
  uint32_t result;
  std::memcpy(&result, p, sizeof(result));
  return result;
}

uint64_t Rotate(uint64_t value, int shift) {
  // Shift 0 is special-cased because value << 64 is undefined for a 64-bit operand.
  return shift == 0 ? value : ((value >> shift) | (value << (64 - shift)));
}

// For 1 <= shift <= 63 only.
uint64_t RotateByAtLeast1(uint64_t value, int shift) {
  return (value >> shift) | (value << (64 - shift));
}

uint64_t ShiftMix(uint64_t value) { return value ^ (value >> 47); }

// Folds 128 bits (low |u|, high |v|) into 64.
uint64_t HashLen16(uint64_t u, uint64_t v) {
  uint64_t a = (u ^ v) * kMul;
  a ^= (a >> 47);
  uint64_t b = (v ^ a) * kMul;
  b ^= (b >> 47);
  b *= kMul;
  return b;
}

uint64_t HashLen0to16(const char* s, size_t len) {
  // For 9 to 16 bytes this reads the first and last eight, which overlap when len < 16. The
  // rotation by len (9 to 16) stays inside RotateByAtLeast1's range.
  if (len > 8) {
    const uint64_t a = Fetch64(s);
    const uint64_t b = Fetch64(s + len - 8);
    return HashLen16(a, RotateByAtLeast1(b + len, static_cast<int>(len))) ^ b;
  }
  // For 4 to 8 bytes this reads the first and last four; when len is 4 both reads are the same
  // word.
  if (len >= 4) {
    const uint64_t a = Fetch32(s);
    return HashLen16(len + (a << 3), Fetch32(s + len - 4));
  }
  if (len > 0) {
    const uint8_t a = static_cast<uint8_t>(s[0]);
    // For len 1, 2 and 3 the middle index is 0, 1 and 1, so together with s[0] and s[len - 1]
    // every byte is read.
    const uint8_t b = static_cast<uint8_t>(s[len >> 1]);
    const uint8_t c = static_cast<uint8_t>(s[len - 1]);
    const uint32_t y =
        static_cast<uint32_t>(a) + (static_cast<uint32_t>(b) << 8);
    const uint32_t z =
        static_cast<uint32_t>(len) + (static_cast<uint32_t>(c) << 2);
    return ShiftMix(y * k2 ^ z * k3) * k2;
  }
  return k2;
}

uint64_t HashLen17to32(const char* s, size_t len) {
  // Reads the first 16 and the last 16 bytes, which overlap unless len is 32.
  const uint64_t a = Fetch64(s) * k1;
  const uint64_t b = Fetch64(s + 8);
  const uint64_t c = Fetch64(s + len - 8) * k2;
  const uint64_t d = Fetch64(s + len - 16) * k0;
  return HashLen16(Rotate(a - b, 43) + Rotate(c, 30) + d,
                   a + Rotate(b ^ k3, 20) - c + len);
}

// A 16-byte hash of 48 bytes of state, weak on its own.
std::pair<uint64_t, uint64_t> WeakHashLen32WithSeeds(uint64_t w, uint64_t x,
                                                     uint64_t y, uint64_t z,
                                                     uint64_t a, uint64_t b) {
  a += w;
  b = Rotate(b + a + z, 21);
  const uint64_t c = a;
  a += x;
  a += y;
  b += Rotate(a, 44);
  return {a + z, b + c};
}

std::pair<uint64_t, uint64_t> WeakHashLen32WithSeeds(const char* s, uint64_t a,
                                                     uint64_t b) {
  return WeakHashLen32WithSeeds(Fetch64(s), Fetch64(s + 8), Fetch64(s + 16),
                                Fetch64(s + 24), a, b);
}

uint64_t HashLen33to64(const char* s, size_t len) {
  // Runs two rounds of the same pattern, one anchored on the first 32 bytes and one on the last
  // 32, and each round also folds in a word from the other half.
  uint64_t z = Fetch64(s + 24);
  uint64_t a = Fetch64(s) + (len + Fetch64(s + len - 16)) * k0;
  uint64_t b = Rotate(a + z, 52);
  uint64_t c = Rotate(a, 37);
  a += Fetch64(s + 8);
  c += Rotate(a, 7);
  a += Fetch64(s + 16);
  const uint64_t vf = a + z;
  const uint64_t vs = b + Rotate(a, 31) + c;
  a = Fetch64(s + 16) + Fetch64(s + len - 32);
  z = Fetch64(s + len - 8);
  b = Rotate(a + z, 52);
  c = Rotate(a, 37);
  a += Fetch64(s + len - 24);
  c += Rotate(a, 7);
  a += Fetch64(s + len - 16);
  const uint64_t wf = a + z;
  const uint64_t ws = b + Rotate(a, 31) + c;
  const uint64_t r = ShiftMix((vf + ws) * k2 + (wf + vs) * k0);
  return ShiftMix(r * k0 + vs) * k2;
}

}  // namespace

uint64_t CityHash64(const char* s, size_t len) {
  if (len <= 32) {
    return len <= 16 ? HashLen0to16(s, len) : HashLen17to32(s, len);
  }
  if (len <= 64) return HashLen33to64(s, len);

  // Longer inputs: 64 bytes per round over 56 bytes of state, seeded from
  // the last 64 bytes.
  uint64_t x = Fetch64(s);
  uint64_t y = Fetch64(s + len - 16) ^ k1;
  uint64_t z = Fetch64(s + len - 56) ^ k0;
  std::pair<uint64_t, uint64_t> v =
      WeakHashLen32WithSeeds(s + len - 64, len, y);
  std::pair<uint64_t, uint64_t> w =
      WeakHashLen32WithSeeds(s + len - 32, len * k1, k0);
  z += ShiftMix(v.second) * k1;
  x = Rotate(z + x, 39) * k1;
  y = Rotate(y, 33) * k1;

  // Whole 64-byte blocks, the last one ending at or before the end.
  len = (len - 1) & ~static_cast<size_t>(63);
  // len becomes len - 1 rounded down to a multiple of 64: 65 and 128 give 64 (one round), 129
  // gives 128, and 200 gives 192 (three rounds). The bytes after the last block already went into
  // the seeds. Because len is over 64 here, the do-while loop always has at least one block.
  do {
    x = Rotate(x + y + v.first + Fetch64(s + 16), 37) * k1;
    y = Rotate(y + v.second + Fetch64(s + 48), 42) * k1;
    x ^= w.second;
    y ^= v.first;
    z = Rotate(z ^ w.first, 33);
    v = WeakHashLen32WithSeeds(s, v.second * k1, x + w.first);
    w = WeakHashLen32WithSeeds(s + 32, z + w.second, y);
    // Exchanges z and x so that each takes the other's role in the next round.
    std::swap(z, x);
    s += 64;
    len -= 64;
  } while (len != 0);
  return HashLen16(HashLen16(v.first, w.first) + ShiftMix(y) * k1 + z,
                   HashLen16(v.second, w.second) + x);
}

}  // namespace base::cityhash_v10
