// Reads a 7z archive from an open file and hands every entry, in archive
// order, to a delegate that supplies the memory each file is decoded into.
//
// An entry that fills its folder (solid block) alone is decoded straight
// into the delegate's memory. A folder that holds several entries is decoded
// once, whole, into a memory-mapped temporary file that the delegate
// supplies, on a thread of its own, and each of its entries is copied out
// of the mapping a piece at a time behind the decoding; the last decoded
// folder stays mapped for the entries that follow it, while the pages its
// entries were copied out of, and those the decoding ran more than a few
// megabytes ahead of the copying, leave the process's memory (the temporary
// file keeps them), so that a large entry is held once. Decoding runs
// under a guard that turns an in-page error inside the mapping or the
// entry's output memory into that entry's result.
//
// Library: seven_zip_reader (CMake target), over deps/lzma_sdk.
#ifndef THIRD_PARTY_LZMA_SDK_SEVEN_ZIP_READER_H_
#define THIRD_PARTY_LZMA_SDK_SEVEN_ZIP_READER_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "base/files/file.h"
#include "base/files/file_path.h"
#include "base/time/time.h"

namespace seven_zip {

class FolderJob;

// What the reader reports for the open and for each entry.
enum class SevenZipResult {
  // An in-page error whose paging status is neither an I/O failure nor a
  // full disk.
  kUnknownError = 0,
  kSuccess = 1,
  kMemoryError = 2,
  // A stored CRC-32 does not match the decoded bytes.
  kCrcError = 3,
  // The temporary file could not be mapped to hold a decoded folder.
  kMemoryMappingFailed = 4,
  // Damaged or inconsistent archive data.
  kMalformedArchive = 5,
  kIoError = 6,
  kDiskFull = 7,
  // The entry's name is empty.
  kNoFilename = 8,
  kUnsupported = 9,
  // The archive's header is packed with a cipher.
  kEncryptedHeader = 10,
};

// What the reader tells the delegate about one entry.
struct EntryInfo {
  // The entry's name inside the archive.
  base::FilePath file_path;
  // The unpacked size; 0 for an entry without data.
  uint64_t file_size = 0;
  // The stored modification time, or the null time.
  base::Time last_modified_time;
};

class SevenZipReader {
 public:
  // Implemented by the reader's user. Operations run on the reader's thread.
  class Delegate {
   public:
    virtual ~Delegate() = default;

    // The open failed with |result|; called once, by Create.
    virtual void OnOpenError(SevenZipResult result) = 0;

    // A file the reader may use as scratch space, opened for reading and
    // writing (and normally deleted on close). Called at most once per
    // reader; an invalid file is allowed and makes the need fail.
    virtual base::File CreateTempFile() = 0;

    // A file entry is about to be decoded. Answer true and set |output| to
    // writable memory of exactly |entry.file_size| bytes to have it decoded
    // there; false stops the extraction.
    virtual bool OnEntry(const EntryInfo& entry,
                         std::span<uint8_t>* output) = 0;

    // A directory entry; false stops the extraction.
    virtual bool OnDirectory(const base::FilePath& path) = 0;

    // A file entry was decoded with |result| (also called, with
    // kNoFilename, for an entry without a name). False stops the
    // extraction.
    virtual bool EntryDone(SevenZipResult result, const EntryInfo& entry) = 0;
  };

  // Opens the archive in |file|, which the reader takes over. On failure the
  // delegate's OnOpenError hears why and nothing comes back. |delegate| must
  // outlive the reader.
  static std::unique_ptr<SevenZipReader> Create(base::File file,
                                                Delegate& delegate);

  SevenZipReader(const SevenZipReader&) = delete;
  SevenZipReader& operator=(const SevenZipReader&) = delete;
  ~SevenZipReader();

  // Extracts the entries from the current one to the end, stopping after
  // the first whose extraction answers false.
  void Extract();

  // Extracts the entry at the current index; the delegate's answer.
  bool ExtractEntry();

  // Whether the archive in |archive| has its header packed with a cipher.
  // Rewrites the archive's start into |temp_file| with the packed header's
  // description as a plain header and opens that. Used by Create when an
  // open finds an unsupported method.
  static bool IsHeaderEncrypted(base::File& archive, base::File& temp_file);

 private:
  friend class FolderJob;
  struct State;

  SevenZipReader(std::unique_ptr<State> state, Delegate& delegate);

  std::unique_ptr<State> state_;
  Delegate& delegate_;
  // The index of the next entry to extract.
  uint32_t entry_index_ = 0;
};

}  // namespace seven_zip

#endif  // THIRD_PARTY_LZMA_SDK_SEVEN_ZIP_READER_H_
