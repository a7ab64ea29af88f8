/*
 * Test helpers for building real 7z archives: a temporary host folder that deletes itself,
 * whole-file read and write, three seeded generators of sample content, and a runner for the 7zz
 * command. The generators use std::mt19937 seeded by the caller, so the same size and seed give
 * the same bytes on each run. Create7z changes into the given folder first, so the archive and
 * input names it takes are relative to that folder, such as a ScopedHostDir path.
 */
#include "deps/lzma_sdk/test/seven_zip_tool.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>

namespace lzma_sdk::test {

ScopedHostDir::ScopedHostDir() {
  std::string pattern =
      (std::filesystem::temp_directory_path() / "lzma_sdk_test_XXXXXX")
          .string();
  // mkdtemp rewrites the XXXXXX in the buffer in place; on failure path_ stays empty, which the
  // destructor reads as nothing to remove.
  if (mkdtemp(pattern.data())) path_ = pattern;
}

ScopedHostDir::~ScopedHostDir() {
  if (path_.empty()) return;
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

std::vector<uint8_t> ReadHostFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  // A missing or unreadable file yields an empty vector, the same as an empty file.
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in),
                              std::istreambuf_iterator<char>());
}

bool WriteHostFile(const std::string& path, const std::vector<uint8_t>& data) {
  // Missing parent folders are made first, so nested paths can be written directly.
  std::filesystem::create_directories(
      std::filesystem::path(path).parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(data.data()),
            static_cast<std::streamsize>(data.size()));
  return static_cast<bool>(out);
}

std::vector<uint8_t> RandomBytes(size_t size, uint32_t seed) {
  std::mt19937 random(seed);
  std::vector<uint8_t> data(size);
  // Each byte is the low eight bits of one 32-bit draw.
  for (uint8_t& b : data) b = static_cast<uint8_t>(random());
  return data;
}

std::vector<uint8_t> MachineCodeLike(size_t size, uint32_t seed) {
  std::mt19937 random(seed);
  std::vector<uint8_t> data;
  data.reserve(size);
  // Six bytes is the longest unit (two opcode bytes plus a four-byte target), so the loop stops
  // with at least one byte left for the final opcode.
  while (data.size() + 6 < size) {
    // Picks 0–5 (6%) give 0xE8, 6–8 (3%) 0xE9, 9–10 (2%) the 0x0F pair, and the other 89% one byte
    // below 64 with no target.
    uint32_t pick = random() % 100;
    if (pick < 6) {
      data.push_back(0xE8);
    } else if (pick < 9) {
      data.push_back(0xE9);
    } else if (pick < 11) {
      data.push_back(0x0F);
      data.push_back(static_cast<uint8_t>(0x80 | (random() & 0x0F)));
    } else {
      data.push_back(static_cast<uint8_t>(random() % 64));
      continue;
    }
    // Targets near the instruction, as real calls are.
    uint32_t target = static_cast<uint32_t>(random() % 65536) - 32768;
    // The draw minus 32768 spans -32768..32767 as a wrapped uint32, written low byte first; a draw
    // of 100 gives 0xFFFF8064.
    for (int i = 0; i < 4; ++i)
      data.push_back(static_cast<uint8_t>(target >> (8 * i)));
  }
  while (data.size() + 1 < size) data.push_back(0x90);
  // For sizes up to 6 the loop never runs; the output is size-1 padding bytes and then the final
  // 0xE8, with no target after it.
  if (size) data.push_back(0xE8);
  return data;
}

std::vector<uint8_t> TextLike(size_t size, uint32_t seed) {
  static const char* const kWords[] = {"archive ", "folder ", "stream ",
                                       "coder ",   "bond ",   "header\n"};
  std::mt19937 random(seed);
  std::vector<uint8_t> data;
  while (data.size() < size) {
    const char* word = kWords[random() % 6];
    // The last word is cut off so the result is exactly size bytes.
    while (*word && data.size() < size)
      data.push_back(static_cast<uint8_t>(*word++));
  }
  return data;
}

bool Create7z(const std::string& directory, const std::string& archive,
              const std::string& switches, const std::string& inputs) {
  // The archive is single-quoted, while inputs is left unquoted, so the shell may split it into
  // several names.
  std::string command = "cd '" + directory + "' && 7zz a -bso0 -bsp0 -y " +
                        switches + " '" + archive + "' " + inputs;
  // Any nonzero status, including a shell that could not run, counts as failure.
  return std::system(command.c_str()) == 0;
}

}  // namespace lzma_sdk::test
