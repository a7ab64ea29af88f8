// 7z archives from anywhere: the archive database reads any bytes without
// touching memory outside what it owns, its files and folders agree with
// each other, and the reader hands every entry to its delegate with a
// result, never a crash.
//
// Input: the archive's bytes. The fuzzer would almost never get the header
// CRCs right by mutation, so they are recomputed first (when the header
// lies inside the input): the CRC checks themselves are the unit tests'.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <map>
#include <span>
#include <string>
#include <vector>

#include "base/files/file.h"
#include "base/files/file_path.h"
#include "base/files/file_util.h"
#include "deps/lzma_sdk/archive_db.h"
#include "deps/lzma_sdk/crc32.h"
#include "deps/lzma_sdk/folder_decoder.h"
#include "deps/lzma_sdk/streams.h"
#include "fuzz/fuzz_check.h"
#include "fuzz/fuzz_machine.h"
#include "third_party/lzma_sdk/seven_zip_reader.h"

namespace {

// Larger folders are decoded only by the database part: the reader would
// grow its temporary file to the folder's size.
constexpr uint64_t kMaxFolderSize = 8u << 20;

constexpr char16_t kArchivePath[] = u"C:\\fuzz\\input.7z";
constexpr char16_t kTempPath[] = u"C:\\fuzz\\scratch.tmp";

class MemoryInStream final : public lzma_sdk::SeekInStream {
 public:
  MemoryInStream(const uint8_t* data, size_t size) : data_(data), size_(size) {}

  lzma_sdk::Result Read(void* out, size_t* size) override {
    size_t n = position_ < size_ ? size_ - position_ : 0;
    if (*size < n) n = *size;
    if (n) std::memcpy(out, data_ + position_, n);
    position_ += n;
    *size = n;
    return lzma_sdk::kOk;
  }

  lzma_sdk::Result Seek(int64_t* position,
                        lzma_sdk::SeekOrigin origin) override {
    int64_t base = origin == lzma_sdk::SeekOrigin::kSet ? 0
                   : origin == lzma_sdk::SeekOrigin::kCurrent
                       ? static_cast<int64_t>(position_)
                       : static_cast<int64_t>(size_);
    if (*position < -base) return lzma_sdk::kErrorRead;
    position_ = static_cast<size_t>(base + *position);
    *position = static_cast<int64_t>(position_);
    return lzma_sdk::kOk;
  }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t position_ = 0;
};

class Delegate : public seven_zip::SevenZipReader::Delegate {
 public:
  void OnOpenError(seven_zip::SevenZipResult result) override {
    FUZZ_CHECK(result != seven_zip::SevenZipResult::kSuccess);
    ++open_errors;
  }

  base::File CreateTempFile() override {
    FUZZ_CHECK(++temp_files == 1);
    return base::File(base::FilePath(kTempPath),
                      base::File::FLAG_CREATE_ALWAYS | base::File::FLAG_READ |
                          base::File::FLAG_WRITE |
                          base::File::FLAG_DELETE_ON_CLOSE |
                          base::File::FLAG_SHARE_DELETE);
  }

  bool OnEntry(const seven_zip::EntryInfo& entry,
               std::span<uint8_t>* output) override {
    if (entry.file_size > kMaxFolderSize) return false;
    buffer.assign(entry.file_size, 0);
    *output = buffer;
    return true;
  }

  bool OnDirectory(const base::FilePath&) override { return true; }

  bool EntryDone(seven_zip::SevenZipResult,
                 const seven_zip::EntryInfo&) override {
    return true;
  }

  int open_errors = 0;
  int temp_files = 0;
  std::vector<uint8_t> buffer;
};

// Opens the database in memory and checks what it says of itself; true
// when the reader may be run on the input too.
bool CheckDatabase(const uint8_t* data, size_t size) {
  MemoryInStream source(data, size);
  std::vector<uint8_t> look_ahead(1 << 14);
  lzma_sdk::LookAheadStream stream(&source, look_ahead.data(),
                                   look_ahead.size());
  stream.Init();
  lzma_sdk::ArchiveDb db(lzma_sdk::MallocAllocator());
  if (db.Open(&stream, lzma_sdk::MallocAllocator()) != lzma_sdk::kOk) {
    FUZZ_CHECK(db.file_count() == 0);
    return true;
  }
  const lzma_sdk::StreamsInfo& streams = db.streams();
  bool small = true;
  for (uint32_t i = 0; i < db.file_count(); ++i) {
    const lzma_sdk::FileEntry& file = db.file(i);
    FUZZ_CHECK(db.unpack_position(i) <= db.unpack_position(i + 1));
    std::u16string name(db.GetFileName(i, nullptr), u'x');
    db.GetFileName(i, name.data());
    FUZZ_CHECK(name.back() == u'\0');
    if (file.folder == lzma_sdk::kNoIndex) {
      FUZZ_CHECK(db.unpack_position(i) == db.unpack_position(i + 1));
      continue;
    }
    FUZZ_CHECK(file.folder < db.folder_count());
    // A file lies inside its folder.
    const lzma_sdk::Folder& folder = streams.folders[file.folder];
    FUZZ_CHECK(folder.first_file <= i);
    uint64_t start = db.unpack_position(folder.first_file);
    FUZZ_CHECK(db.unpack_position(i + 1) - start <=
               streams.FolderUnpackSize(file.folder));
  }
  for (uint32_t f = 0; f < db.folder_count(); ++f) {
    uint64_t folder_size = streams.FolderUnpackSize(f);
    // Each coder's dictionary may be as large as its output.
    const lzma_sdk::Folder& folder = streams.folders[f];
    bool folder_small = true;
    for (uint32_t o = 0; o < folder.num_out_streams; ++o) {
      if (streams.unpack_sizes[folder.first_unpack_size + o] > kMaxFolderSize)
        folder_small = false;
    }
    if (!folder_small) {
      small = false;
      continue;
    }
    std::vector<uint8_t> out(static_cast<size_t>(folder_size));
    lzma_sdk::DecodeFolder(streams, f, &stream, out.data(), out.size(),
                           lzma_sdk::MallocAllocator());
  }
  return small;
}

void PutUInt32(uint8_t* p, uint32_t value) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(value >> (8 * i));
}

// Makes the next-header CRC and the start-header CRC match the input.
void FixCrcs(std::vector<uint8_t>& archive) {
  if (archive.size() < 32) return;
  uint64_t offset = 0;
  uint64_t size = 0;
  for (int i = 7; i >= 0; --i) {
    offset = (offset << 8) | archive[12 + i];
    size = (size << 8) | archive[20 + i];
  }
  uint64_t room = archive.size() - 32;
  if (offset <= room && size <= room - offset) {
    PutUInt32(&archive[28],
              lzma_sdk::Crc32(archive.data() + 32 + offset, size));
  }
  PutUInt32(&archive[8], lzma_sdk::Crc32(archive.data() + 12, 20));
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::UseTemporaryMachine();
  FUZZ_CHECK(base::CreateDirectory(base::FilePath(u"C:\\fuzz")));
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t length) {
  std::vector<uint8_t> archive(bytes, bytes + length);
  FixCrcs(archive);
  const uint8_t* data = archive.data();
  const size_t size = archive.size();
  if (!CheckDatabase(data, size)) return 0;

  {
    base::File input(base::FilePath(kArchivePath),
                     base::File::FLAG_CREATE_ALWAYS | base::File::FLAG_WRITE);
    FUZZ_CHECK(input.IsValid());
    FUZZ_CHECK(size == 0 ||
               input.WriteAtCurrentPosAndCheck(std::span(data, size)));
  }
  Delegate delegate;
  auto reader = seven_zip::SevenZipReader::Create(
      base::File(base::FilePath(kArchivePath),
                 base::File::FLAG_OPEN_EXISTING | base::File::FLAG_READ),
      delegate);
  FUZZ_CHECK((reader == nullptr) == (delegate.open_errors == 1));
  if (reader) reader->Extract();
  return 0;
}
