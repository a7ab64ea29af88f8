// Test support: host folders of sample files and 7z archives made from them
// by the 7zz tool, so that tests read archives the real tool wrote.
#ifndef DEPS_LZMA_SDK_TEST_SEVEN_ZIP_TOOL_H_
#define DEPS_LZMA_SDK_TEST_SEVEN_ZIP_TOOL_H_

#include <cstdint>
#include <string>
#include <vector>

namespace lzma_sdk::test {

// A fresh host folder under the system's temporary folder, removed by the
// destructor.
class ScopedHostDir {
 public:
  ScopedHostDir();
  ScopedHostDir(const ScopedHostDir&) = delete;
  ScopedHostDir& operator=(const ScopedHostDir&) = delete;
  ~ScopedHostDir();

  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

std::vector<uint8_t> ReadHostFile(const std::string& path);
bool WriteHostFile(const std::string& path, const std::vector<uint8_t>& data);

// Machine-code-like bytes: random bytes with many near calls, jumps and
// conditional jumps, ending with a call opcode, so that branch converters
// have work, including at the very end.
std::vector<uint8_t> MachineCodeLike(size_t size, uint32_t seed);
std::vector<uint8_t> RandomBytes(size_t size, uint32_t seed);
std::vector<uint8_t> TextLike(size_t size, uint32_t seed);

// Runs `7zz a <switches> <archive> <inputs>` quietly in |directory|; false
// when the tool fails.
bool Create7z(const std::string& directory, const std::string& archive,
              const std::string& switches, const std::string& inputs);

}  // namespace lzma_sdk::test

#endif  // DEPS_LZMA_SDK_TEST_SEVEN_ZIP_TOOL_H_
