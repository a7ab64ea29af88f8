// Copies of parcel data, which can run to megabytes.
#ifndef ZAVIK_COPY_BYTES_H_
#define ZAVIK_COPY_BYTES_H_

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace zavik {

// Copies |num_bytes| from |from| to |to| (which do not overlap) in pieces
// of at most 256 KiB. A single call for a block of a megabyte or more gets
// the C library's copy for blocks larger than a core's cache, a loop of
// vector stores each of which first reads its line; the destination of a
// received or sent parcel usually lies in another core's cache (the thread
// that read the last parcel there), so every line is fetched only to be
// overwritten. Pieces get the string copy that writes whole lines without
// fetching them, at about twice the speed between threads.
inline void CopyBytes(void* to, const void* from, size_t num_bytes) {
  constexpr size_t kPiece = 256 * 1024;
  auto* out = static_cast<uint8_t*>(to);
  auto* in = static_cast<const uint8_t*>(from);
  while (num_bytes > kPiece) {
    std::memcpy(out, in, kPiece);
    out += kPiece;
    in += kPiece;
    num_bytes -= kPiece;
  }
  if (num_bytes) std::memcpy(out, in, num_bytes);
}

}  // namespace zavik

#endif  // ZAVIK_COPY_BYTES_H_
