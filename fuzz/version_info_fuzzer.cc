// Version blocks of files on disk: a file whose trailer holds an arbitrary
// block is read as its version information, every field is asked for, and
// the block is queried directly the way the reader does.
//
// Input: the block's bytes, read directly and as a file's trailer.
#include <cstddef>
#include <cstdint>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "base/file_version_info_win.h"
#include "base/files/file_path.h"
#include "fuzz/fuzz_check.h"
#include "fuzz/fuzz_machine.h"
#include "win32/version/version_resource.h"

namespace {

constexpr char16_t kFile[] = u"C:\\version_info.exe";

std::string HostFile() {
  return fuzz::MachineRoot() + "/drive_c/version_info.exe";
}

// A small program body, then the block as the trailer: the block, its size
// (32 bits, little-endian) and the marker.
void WriteFile(const uint8_t* block, size_t size) {
  std::ofstream out(HostFile(), std::ios::binary | std::ios::trunc);
  out.write("MZ program body", 15);
  out.write(reinterpret_cast<const char*>(block),
            static_cast<std::streamsize>(size));
  const uint32_t length = static_cast<uint32_t>(size);
  for (int i = 0; i < 4; ++i) out.put(static_cast<char>(length >> (8 * i)));
  out.write("VERBLOCK", 8);
}

// Every field, asked of a reader that exists.
void ReadAll(base::FileVersionInfoWin* info) {
  FUZZ_CHECK(info->fixed_file_info() != nullptr);
  FUZZ_CHECK(info->fixed_file_info()->dwSignature == win32::VS_FFI_SIGNATURE);
  info->company_name();
  info->company_short_name();
  info->product_name();
  info->product_short_name();
  info->internal_name();
  info->product_version();
  info->special_build();
  info->original_filename();
  info->file_description();
  info->file_version();
  std::u16string value;
  info->GetValue(u"Comments", &value);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::UseTemporaryMachine();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The block parser directly, over a buffer of exactly the block's size so
  // that a read past it is caught.
  std::unique_ptr<base::FileVersionInfoWin> direct =
      base::FileVersionInfoWin::CreateFromVersionBlock(
          std::vector<uint8_t>(data, data + size));
  if (direct) ReadAll(direct.get());

  // The same block as the trailer of a file, through the platform's calls.
  WriteFile(data, size);
  win32::DWORD handle = 0;
  const win32::DWORD block_size =
      win32::GetFileVersionInfoSizeW(kFile, &handle);
  // A block whose root length does not fit in it counts as none.
  FUZZ_CHECK(block_size == 0 || block_size == size);
  if (block_size != 0) {
    std::vector<uint8_t> block(block_size);
    FUZZ_CHECK(
        win32::GetFileVersionInfoW(kFile, handle, block_size, block.data()));
    for (const char16_t* sub_block :
         {u"\\", u"\\VarFileInfo\\Translation",
          u"\\StringFileInfo\\040904b0\\ProductVersion",
          u"\\StringFileInfo\\040904e4\\CompanyName", u"\\StringFileInfo",
          u"\\VarFileInfo", u"\\\\x\\"}) {
      void* found = nullptr;
      win32::UINT length = 0;
      if (win32::VerQueryValueW(block.data(), sub_block, &found, &length)) {
        const auto* begin = static_cast<const uint8_t*>(found);
        FUZZ_CHECK(begin >= block.data() &&
                   begin <= block.data() + block.size());
      }
    }
  }

  std::unique_ptr<base::FileVersionInfoWin> info =
      base::FileVersionInfoWin::CreateFileVersionInfoWin(base::FilePath(kFile));
  // Both ways find the same: a file's block is read as it is.
  FUZZ_CHECK((info != nullptr) == (direct != nullptr));
  if (info) ReadAll(info.get());
  return 0;
}
