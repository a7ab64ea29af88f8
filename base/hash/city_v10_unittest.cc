#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

#include "base/hash/city_v10.h"

namespace base::cityhash_v10 {
namespace {

// Every length class of the hash (0, 1-3, 4-8, 9-16, 17-32, 33-64, and one,
// two and a partial 64-byte block beyond) over the bytes (7i + 3) mod 256.
// Empty input hashes to the constant k2.
TEST(CityHashV10Test, KnownAnswers) {
  std::vector<uint8_t> data(200);
  for (size_t i = 0; i < data.size(); ++i)
    data[i] = static_cast<uint8_t>(i * 7 + 3);
  const struct {
    size_t length;
    uint64_t hash;
  } cases[] = {
      {0, 0x9ae16a3b2f90404fULL},   {1, 0x5068a5b3d87a0284ULL},
      {2, 0x6ea90655f7a8ea3cULL},   {3, 0xf6aa543ca4b8bf14ULL},
      {4, 0x9dd33b80b9fa6393ULL},   {7, 0x0e1bc1022a1b992cULL},
      {8, 0x37fed2dba3a300e3ULL},   {9, 0x29b1ff616f22d6f6ULL},
      {16, 0xbdf5bcbc9b4603a4ULL},  {17, 0xa75fe55f0d775edaULL},
      {32, 0xd7989f47d40c660dULL},  {33, 0xef04fa08e8e5b8fbULL},
      {64, 0xc1515868c51fc399ULL},  {65, 0xf16772a32b6c31d8ULL},
      {128, 0xcfbb39443ec19617ULL}, {129, 0x94c7aa9883f91f7fULL},
      {200, 0x1320c268cd285bfeULL},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.hash, CityHash64(std::span(data.data(), c.length)))
        << "length " << c.length;
  }
}

}  // namespace
}  // namespace base::cityhash_v10
