#include "third_party/lzma_sdk/seven_zip_reader.h"

#include <algorithm>
#include <atomic>
#include <climits>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/check.h"
#include "base/check_op.h"
#include "base/files/memory_mapped_file.h"
#include "base/logging.h"
#include "base/process/memory.h"
#include "base/threading/platform_thread.h"
#include "deps/lzma_sdk/archive_db.h"
#include "deps/lzma_sdk/crc32.h"
#include "deps/lzma_sdk/folder_decoder.h"
#include "deps/lzma_sdk/streams.h"
#include "third_party/lzma_sdk/in_page_error.h"
#include "win32/kernel32/fault_guard.h"
#include "win32/kernel32/handles.h"
#include "win32/kernel32/prefetch_memory.h"
#include "win32/kernel32/working_set.h"

namespace seven_zip {
namespace {

constexpr size_t kLookAheadSize = 1 << 14;
constexpr size_t kSignatureHeaderSize = 32;
constexpr uint8_t kEncodedHeaderId = 0x17;
// The largest header the database reader accepts; a larger one cannot be
// the description of a packed header.
constexpr uint64_t kMaxHeaderTestSize = 256u << 20;
constexpr size_t kCopyChunk = 4096;
// Blocks at least this large (a decoder's dictionary) are brought in whole
// when allocated: one call costs far less than a fault per page.
constexpr size_t kPrefetchedBlock = 1 << 20;
// How far ahead of a folder's decoding the mapping's pages are brought in.
constexpr size_t kMappingLead = 4 << 20;
// The step in which the mapping's pages that the entries have been copied
// out of leave the process's memory.
constexpr uint64_t kReleaseStep = 2 << 20;
// The piece in which an entry is copied out of the mapping behind its
// decoding: a few of the decoder's progress steps.
constexpr size_t kCopyPiece = 2 << 20;
// How far past the entries' copying the decoded pages of the mapping stay
// in the process's memory. While the reader makes or writes a file the
// decoding goes on past it into the temporary file, which keeps the pages,
// and the copy brings them back when it gets there: the decoding overlaps
// the writing without holding what it ran ahead.
constexpr uint64_t kResidentLead = 16 << 20;
constexpr uint64_t kPageSize = 4096;

// Brings |size| bytes at |data| in ahead of their first use.
void Prefetch(void* data, size_t size) {
  if (size == 0) return;
  const win32::WIN32_MEMORY_RANGE_ENTRY range = {data, size};
  win32::PrefetchVirtualMemory(win32::GetCurrentProcess(), 1, &range, 0);
}

// The archive database's memory: the process allocator.
class MainAllocator final : public lzma_sdk::Allocator {
 public:
  void* Alloc(size_t size) override {
    return size == 0 ? nullptr : std::malloc(size);
  }
  void Free(void* block) override { std::free(block); }
};

// Scratch and decoder memory, which may run out without ending the process.
class TempAllocator final : public lzma_sdk::Allocator {
 public:
  void* Alloc(size_t size) override {
    void* block = nullptr;
    if (!base::TryMalloc(size, &block)) return nullptr;
    if (size >= kPrefetchedBlock) Prefetch(block, size);
    return block;
  }
  void Free(void* block) override { base::UncheckedFree(block); }
};

// The archive file as the database reader's input.
class FileInStream final : public lzma_sdk::SeekInStream {
 public:
  explicit FileInStream(base::File* file) : file_(file) {}

  lzma_sdk::Result Read(void* data, size_t* size) override {
    int wanted = *size > INT_MAX ? INT_MAX : static_cast<int>(*size);
    int read = file_->ReadAtCurrentPos(static_cast<char*>(data), wanted);
    if (read < 0) return lzma_sdk::kErrorRead;
    *size = static_cast<size_t>(read);
    return lzma_sdk::kOk;
  }

  lzma_sdk::Result Seek(int64_t* position,
                        lzma_sdk::SeekOrigin origin) override {
    base::File::Whence whence = base::File::FROM_BEGIN;
    if (origin == lzma_sdk::SeekOrigin::kCurrent)
      whence = base::File::FROM_CURRENT;
    else if (origin == lzma_sdk::SeekOrigin::kEnd)
      whence = base::File::FROM_END;
    int64_t result = file_->Seek(whence, *position);
    if (result < 0) return lzma_sdk::kErrorRead;
    *position = result;
    return lzma_sdk::kOk;
  }

 private:
  base::File* file_;
};

SevenZipResult FromOpenResult(lzma_sdk::Result result) {
  switch (result) {
  case lzma_sdk::kOk:
    return SevenZipResult::kSuccess;
  case lzma_sdk::kErrorMemory:
    return SevenZipResult::kMemoryError;
  case lzma_sdk::kErrorCrc:
    return SevenZipResult::kCrcError;
  case lzma_sdk::kErrorUnsupported:
    return SevenZipResult::kUnsupported;
  case lzma_sdk::kErrorRead:
  case lzma_sdk::kErrorWrite:
    return SevenZipResult::kIoError;
  default:
    return SevenZipResult::kMalformedArchive;
  }
}

SevenZipResult FromDecodeResult(lzma_sdk::Result result) {
  if (result == lzma_sdk::kOk) return SevenZipResult::kSuccess;
  return FromOpenResult(result);
}

void PutUInt32(uint8_t* p, uint32_t value) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(value >> (8 * i));
}

void PutUInt64(uint8_t* p, uint64_t value) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<uint8_t>(value >> (8 * i));
}

uint64_t GetUInt64(const uint8_t* p) {
  uint64_t value = 0;
  for (int i = 7; i >= 0; --i) value = (value << 8) | p[i];
  return value;
}

}  // namespace

// Decodes one shared folder into the mapping on a thread of its own, so
// that the entries at its start are copied out and written while the rest
// is still decoding. The reader's thread waits for the bytes each entry
// needs. A fault in the mapping while decoding is caught on the decoding
// thread and ends the decoding with the fault's result.
class FolderJob final : public base::PlatformThread::Delegate,
                        public lzma_sdk::DecodeObserver {
 public:
  FolderJob(SevenZipReader::State* state, uint32_t folder,
            std::span<uint8_t> view)
      : state_(state), folder_(folder), view_(view) {}
  FolderJob(const FolderJob&) = delete;
  FolderJob& operator=(const FolderJob&) = delete;
  ~FolderJob() { Stop(); }

  // Starts the decoding; when no thread can be had, decodes in place.
  void Start() {
    threaded_ = base::PlatformThread::Create(0, this, &thread_);
    if (!threaded_) Run();
  }

  // Waits until the first |end| bytes of the folder are decoded or the
  // decoding has ended: success when the bytes are there, with |*decoded|
  // the bytes final by then (|end| or more), else the result that ended the
  // decoding short of them.
  SevenZipResult WaitFor(uint64_t end, uint64_t* decoded) {
    std::unique_lock<std::mutex> guard(lock_);
    changed_.wait(guard, [&] { return ended_ || decoded_ >= end; });
    *decoded = decoded_;
    return decoded_ >= end ? SevenZipResult::kSuccess : result_;
  }

  // Waits for the decoding to end; |cancel| stops it first.
  void Stop(bool cancel = true) {
    if (cancel) {
      std::lock_guard<std::mutex> guard(lock_);
      stop_ = true;
    }
    if (threaded_) base::PlatformThread::Join(thread_);
    threaded_ = false;
  }

  uint32_t folder() const { return folder_; }

  // The reader has copied the folder's bytes before |end| out.
  void SetCopied(uint64_t end) {
    copied_.store(end, std::memory_order_relaxed);
  }

 private:
  void ThreadMain() override { Run(); }

  bool OnDecoded(size_t done) override {
    PrefetchAhead(done);
    TrimAhead(done);
    {
      std::lock_guard<std::mutex> guard(lock_);
      if (stop_) return false;
      decoded_ = done;
    }
    changed_.notify_all();
    return true;
  }

  void Run();

  // Brings the mapping's pages up to kMappingLead past |done| in, so that
  // the decoder's first writes to them do not fault.
  void PrefetchAhead(size_t done) {
    const size_t end = std::min(view_.size(), done + kMappingLead);
    if (end <= prefetched_) return;
    Prefetch(view_.data() + prefetched_, end - prefetched_);
    prefetched_ = end;
  }

  // Lets the whole pages of the first |done| bytes that lie more than
  // kResidentLead past the reader's copying leave the process's memory, a
  // step at a time. They are final: nothing writes them again.
  void TrimAhead(size_t done) {
    const uint64_t keep = (copied_.load(std::memory_order_relaxed) +
                           kResidentLead + kPageSize - 1) &
                          ~(kPageSize - 1);
    const uint64_t from = std::max(trimmed_, keep);
    const uint64_t to = done & ~(kPageSize - 1);
    if (to < from + kReleaseStep) return;
    win32::VirtualUnlock(view_.data() + from, static_cast<size_t>(to - from));
    trimmed_ = to;
  }

  SevenZipReader::State* const state_;
  const uint32_t folder_;
  const std::span<uint8_t> view_;
  base::PlatformThreadHandle thread_;
  bool threaded_ = false;
  std::mutex lock_;
  std::condition_variable changed_;
  // The folder bytes that are final; whether and how the decoding ended;
  // whether the reader asked it to stop.
  size_t decoded_ = 0;
  bool ended_ = false;
  SevenZipResult result_ = SevenZipResult::kSuccess;
  bool stop_ = false;
  // The decoding thread's own: the mapping bytes brought in so far, and the
  // end of what it let go ahead of the reader.
  size_t prefetched_ = 0;
  uint64_t trimmed_ = 0;
  // Set by the reader, read by the decoding thread.
  std::atomic<uint64_t> copied_{0};
};

struct SevenZipReader::State {
  State() : in_stream(&archive), db(main_allocator), decoder(temp_allocator) {}
  State(const State&) = delete;
  State& operator=(const State&) = delete;

  ~State() {
    // The decoding thread goes first, then the database, the buffers and
    // files after it.
    job.reset();
    db.Reset();
    mapping.reset();
    if (look_ahead_buffer) base::UncheckedFree(look_ahead_buffer);
  }

  SevenZipResult Initialize(base::File file);
  SevenZipResult DecodeEntry(uint32_t index, std::span<uint8_t> output);
  SevenZipResult DecodeFolderToMapping(uint32_t folder);
  // Lets a running folder decoding finish; the mapping keeps its folder.
  void FinishJob() {
    if (job) job->Stop(/*cancel=*/false);
  }
  // The entries of a folder are copied out in order and none is read from
  // the mapping again, so the whole pages of the mapping before |end| leave
  // the process's memory, a step at a time: what stays resident is what is
  // decoded and not yet copied out. The temporary file keeps their bytes,
  // and an access brings them back.
  void ReleaseCopiedOut(uint64_t end) {
    const uint64_t whole = end & ~(kPageSize - 1);
    if (whole < mapping_released + kReleaseStep) return;
    win32::VirtualUnlock(mapping->mutable_bytes().data() + mapping_released,
                         static_cast<size_t>(whole - mapping_released));
    mapping_released = whole;
  }

  MainAllocator main_allocator;
  TempAllocator temp_allocator;
  // The one-shot source of the temporary file; null once used, and in the
  // state that opens the header test's copy.
  Delegate* temp_file_source = nullptr;
  base::File temp_file;
  base::File archive;
  FileInStream in_stream;
  void* look_ahead_buffer = nullptr;
  std::optional<lzma_sdk::LookAheadStream> look_ahead;
  lzma_sdk::ArchiveDb db;
  lzma_sdk::FolderDecoder decoder;
  int64_t mapped_folder = -1;
  std::unique_ptr<base::MemoryMappedFile> mapping;
  // The bytes at the mapping's start that have left the process's memory.
  uint64_t mapping_released = 0;
  // The decoding of the mapped folder; it alone uses the decoder and the
  // look-ahead stream until it has ended.
  std::unique_ptr<FolderJob> job;
  // Whether the reader's own thread is decoding a lone entry, so that a
  // fault there leaves the decoder to be released.
  bool decoding_directly = false;
};

void FolderJob::Run() {
  PrefetchAhead(0);
  struct Work {
    SevenZipReader::State* state;
    FolderJob* job;
    lzma_sdk::Result result;
  } work{state_, this, lzma_sdk::kOk};
  struct Guard {
    std::span<uint8_t> view;
    win32::DWORD status;
  } guard{view_, 0};
  bool completed = win32::GuardedCall(
      [](void* context) {
        Work* w = static_cast<Work*>(context);
        FolderJob* job = w->job;
        w->result = w->state->decoder.Decode(
            w->state->db.streams(), job->folder_, &*w->state->look_ahead,
            job->view_.data(), job->view_.size(), job);
      },
      &work,
      [](win32::EXCEPTION_POINTERS* pointers, void* context) {
        Guard* g = static_cast<Guard*>(context);
        std::span<uint8_t> regions[1] = {g->view};
        return FilterInPageError(pointers, regions, &g->status);
      },
      &guard);
  SevenZipResult result;
  if (completed) {
    result = FromDecodeResult(work.result);
  } else {
    // The decoder was abandoned midway: release what it held.
    state_->decoder.Reset();
    LOG(ERROR) << "EXCEPTION_IN_PAGE_ERROR while accessing mapped memory; "
                  "NTSTATUS = "
               << static_cast<int32_t>(guard.status);
    result = InPageStatusToResult(guard.status);
  }
  {
    std::lock_guard<std::mutex> lock(lock_);
    ended_ = true;
    result_ = result;
    if (result == SevenZipResult::kSuccess) decoded_ = view_.size();
  }
  changed_.notify_all();
}

SevenZipResult SevenZipReader::State::Initialize(base::File file) {
  if (!base::TryMalloc(kLookAheadSize, &look_ahead_buffer))
    return SevenZipResult::kMemoryError;
  archive = std::move(file);
  look_ahead.emplace(&in_stream, static_cast<uint8_t*>(look_ahead_buffer),
                     kLookAheadSize);
  look_ahead->Init();
  lzma_sdk::CrcGenerateTable();

  lzma_sdk::Result opened = db.Open(&*look_ahead, temp_allocator);
  SevenZipResult result = FromOpenResult(opened);
  if (opened == lzma_sdk::kErrorUnsupported) {
    // Find out whether the reason is a header packed with a cipher.
    base::File temp;
    if (temp_file_source) {
      temp = temp_file_source->CreateTempFile();
      temp_file_source = nullptr;
    } else {
      temp = std::move(temp_file);
    }
    if (temp.IsValid() && SevenZipReader::IsHeaderEncrypted(archive, temp))
      result = SevenZipResult::kEncryptedHeader;
    temp.Close();
  }
  if (result != SevenZipResult::kSuccess) archive.Close();
  return result;
}

SevenZipResult SevenZipReader::State::DecodeEntry(uint32_t index,
                                                  std::span<uint8_t> output) {
  const lzma_sdk::FileEntry& entry = db.file(index);
  if (entry.folder == lzma_sdk::kNoIndex) return SevenZipResult::kSuccess;
  const lzma_sdk::Folder& folder = db.streams().folders[entry.folder];
  uint64_t entry_start = db.unpack_position(index);
  uint64_t entry_end = db.unpack_position(index + 1);
  uint64_t folder_start = db.unpack_position(folder.first_file);
  uint64_t folder_size = db.streams().FolderUnpackSize(entry.folder);
  if (entry_start < folder_start || folder_size < entry_end - folder_start)
    return SevenZipResult::kMalformedArchive;

  if (folder_size == entry_end - entry_start) {
    // The entry is the whole folder: straight into the delegate's memory.
    FinishJob();
    decoding_directly = true;
    lzma_sdk::Result r = decoder.Decode(
        db.streams(), entry.folder, &*look_ahead, output.data(), output.size());
    decoding_directly = false;
    if (r != lzma_sdk::kOk) return FromDecodeResult(r);
  } else {
    SevenZipResult r = DecodeFolderToMapping(entry.folder);
    if (r != SevenZipResult::kSuccess) return r;
    uint64_t offset = entry_start - folder_start;
    CHECK_LE(offset + output.size(), mapping->length());
    // The entry follows the decoding a piece at a time, and the mapping's
    // pages behind each piece leave the process's memory: a large entry is
    // then held once, in |output|, not also whole in the mapping. What the
    // decoding did not reach, for whatever reason, fails the entry with the
    // reason; what it did reach is final.
    uint32_t crc = 0;
    size_t copied = 0;
    // An empty entry still waits for the decoding to reach it.
    do {
      const size_t wanted = output.size() - copied > kCopyPiece
                                ? copied + kCopyPiece
                                : output.size();
      uint64_t decoded = 0;
      r = job->WaitFor(offset + wanted, &decoded);
      if (r != SevenZipResult::kSuccess) return r;
      const size_t ready = static_cast<size_t>(
          std::min<uint64_t>(decoded - offset, output.size()));
      if (ready == copied) break;
      std::memcpy(output.data() + copied, mapping->data() + offset + copied,
                  ready - copied);
      // Checked while the piece is still in the processor's cache.
      if (entry.crc_defined) {
        crc =
            lzma_sdk::Crc32Update(crc, output.data() + copied, ready - copied);
      }
      copied = ready;
      job->SetCopied(offset + copied);
      ReleaseCopiedOut(offset + copied);
    } while (copied < output.size());
    if (entry.crc_defined && crc != entry.crc) return SevenZipResult::kCrcError;
    return SevenZipResult::kSuccess;
  }
  if (entry.crc_defined &&
      lzma_sdk::Crc32(output.data(), output.size()) != entry.crc) {
    return SevenZipResult::kCrcError;
  }
  return SevenZipResult::kSuccess;
}

SevenZipResult SevenZipReader::State::DecodeFolderToMapping(uint32_t folder) {
  if (!temp_file.IsValid()) {
    // A delegate that goes on after the temporary file failed gets the
    // same failure again, not a second call.
    if (!temp_file_source) return SevenZipResult::kMemoryMappingFailed;
    temp_file = temp_file_source->CreateTempFile();
    temp_file_source = nullptr;
    if (!temp_file.IsValid()) return SevenZipResult::kMemoryMappingFailed;
  }
  if (mapped_folder == folder) return SevenZipResult::kSuccess;
  job.reset();
  mapping.reset();
  mapped_folder = -1;

  uint64_t size = db.streams().FolderUnpackSize(folder);
  auto new_mapping = std::make_unique<base::MemoryMappedFile>();
  if (size > static_cast<uint64_t>(INT64_MAX) ||
      !new_mapping->Initialize(
          temp_file.Duplicate(), {0, size},
          base::MemoryMappedFile::ACCESS_READ_WRITE_EXTEND)) {
    return SevenZipResult::kMemoryMappingFailed;
  }
  mapping = std::move(new_mapping);
  mapping_released = 0;
  // The folder's entries learn from the job how far its decoding got; a
  // failed decoding is not repeated for each of them.
  job = std::make_unique<FolderJob>(this, folder, mapping->mutable_bytes());
  job->Start();
  mapped_folder = folder;
  return SevenZipResult::kSuccess;
}

// static
std::unique_ptr<SevenZipReader> SevenZipReader::Create(base::File file,
                                                       Delegate& delegate) {
  auto state = std::make_unique<State>();
  state->temp_file_source = &delegate;
  SevenZipResult result = state->Initialize(std::move(file));
  if (result != SevenZipResult::kSuccess) {
    delegate.OnOpenError(result);
    return nullptr;
  }
  return std::unique_ptr<SevenZipReader>(
      new SevenZipReader(std::move(state), delegate));
}

SevenZipReader::SevenZipReader(std::unique_ptr<State> state, Delegate& delegate)
    : state_(std::move(state)), delegate_(delegate) {}

SevenZipReader::~SevenZipReader() = default;

void SevenZipReader::Extract() {
  while (entry_index_ < state_->db.file_count()) {
    if (!ExtractEntry()) return;
    ++entry_index_;
  }
}

bool SevenZipReader::ExtractEntry() {
  const lzma_sdk::ArchiveDb& db = state_->db;
  const uint32_t index = entry_index_;
  if (index >= db.file_count()) return false;
  const lzma_sdk::FileEntry& file = db.file(index);

  EntryInfo info;
  std::u16string name(db.GetFileName(index, nullptr), u'\0');
  db.GetFileName(index, name.data());
  name.pop_back();
  info.file_path = base::FilePath(name);
  if (file.folder != lzma_sdk::kNoIndex)
    info.file_size = db.unpack_position(index + 1) - db.unpack_position(index);
  if (file.mtime_defined) {
    info.last_modified_time =
        base::Time::FromInternalValue(static_cast<int64_t>(file.mtime / 10));
  }

  if (info.file_path.empty())
    return delegate_.EntryDone(SevenZipResult::kNoFilename, info);
  if (file.is_directory) return delegate_.OnDirectory(info.file_path);

  std::span<uint8_t> output;
  if (!delegate_.OnEntry(info, &output)) return false;
  CHECK_EQ(output.size(), info.file_size);

  struct Work {
    State* state;
    uint32_t index;
    std::span<uint8_t> output;
    SevenZipResult result;
  } work{state_.get(), index, output, SevenZipResult::kUnknownError};
  struct Guard {
    State* state;
    std::span<uint8_t> output;
    win32::DWORD status;
  } guard{state_.get(), output, 0};

  bool completed = win32::GuardedCall(
      [](void* context) {
        Work* w = static_cast<Work*>(context);
        w->result = w->state->DecodeEntry(w->index, w->output);
      },
      &work,
      [](win32::EXCEPTION_POINTERS* pointers, void* context) {
        Guard* g = static_cast<Guard*>(context);
        std::span<uint8_t> regions[2] = {g->output, {}};
        if (g->state->mapping) regions[1] = g->state->mapping->mutable_bytes();
        return FilterInPageError(pointers, regions, &g->status);
      },
      &guard);
  if (!completed) {
    // A decoder abandoned midway releases what it held. A folder decoding
    // on its own thread is not touched: the fault was in the copy.
    if (state_->decoding_directly) state_->decoder.Reset();
    state_->decoding_directly = false;
    LOG(ERROR) << "EXCEPTION_IN_PAGE_ERROR while accessing mapped memory; "
                  "NTSTATUS = "
               << static_cast<int32_t>(guard.status);
    work.result = InPageStatusToResult(guard.status);
  }
  return delegate_.EntryDone(work.result, info);
}

// static
bool SevenZipReader::IsHeaderEncrypted(base::File& archive,
                                       base::File& temp_file) {
  uint8_t signature[kSignatureHeaderSize];
  if (archive.Read(0, reinterpret_cast<char*>(signature), sizeof(signature)) !=
      static_cast<int>(sizeof(signature))) {
    return false;
  }
  const uint64_t next_offset = GetUInt64(signature + 12);
  const uint64_t next_size = GetUInt64(signature + 20);
  // The header must lie inside the file, whatever the offsets say.
  const int64_t length = archive.GetLength();
  uint64_t header_offset;
  uint64_t header_end;
  if (length < 0 || next_size == 0 || next_size > kMaxHeaderTestSize ||
      __builtin_add_overflow(kSignatureHeaderSize, next_offset,
                             &header_offset) ||
      __builtin_add_overflow(header_offset, next_size, &header_end) ||
      header_end > static_cast<uint64_t>(length)) {
    return false;
  }
  std::vector<uint8_t> header(static_cast<size_t>(next_size));
  if (!archive.ReadAndCheck(static_cast<int64_t>(header_offset), header))
    return false;
  if (header[0] != kEncodedHeaderId) return false;

  // The packed header's streams description, as the main streams of a
  // plain header.
  std::vector<uint8_t> replacement;
  replacement.reserve(header.size() + 2);
  replacement.push_back(0x01);
  replacement.push_back(0x04);
  replacement.insert(replacement.end(), header.begin() + 1, header.end());
  replacement.push_back(0x00);

  uint8_t new_signature[kSignatureHeaderSize];
  std::memcpy(new_signature, signature, sizeof(signature));
  PutUInt64(new_signature + 20, replacement.size());
  PutUInt32(new_signature + 28,
            lzma_sdk::Crc32(replacement.data(), replacement.size()));
  PutUInt32(new_signature + 8, lzma_sdk::Crc32(new_signature + 12, 20));

  if (temp_file.Seek(base::File::FROM_BEGIN, 0) != 0 ||
      !temp_file.SetLength(0) ||
      !temp_file.WriteAtCurrentPosAndCheck(new_signature) ||
      archive.Seek(base::File::FROM_BEGIN, kSignatureHeaderSize) !=
          static_cast<int64_t>(kSignatureHeaderSize)) {
    return false;
  }
  // The packed streams, the packed header among them. A read that fails
  // or comes back short ends the test: the copy would not open.
  uint8_t chunk[kCopyChunk];
  for (uint64_t left = next_offset; left > 0;) {
    int wanted = static_cast<int>(left < kCopyChunk ? left : kCopyChunk);
    int read = archive.ReadAtCurrentPos(reinterpret_cast<char*>(chunk), wanted);
    if (read <= 0) return false;
    if (!temp_file.WriteAtCurrentPosAndCheck(
            std::span<const uint8_t>(chunk, static_cast<size_t>(read)))) {
      return false;
    }
    left -= static_cast<uint64_t>(read);
  }
  if (!temp_file.WriteAtCurrentPosAndCheck(replacement) ||
      temp_file.Seek(base::File::FROM_BEGIN, 0) != 0) {
    return false;
  }

  State copy;
  if (copy.Initialize(temp_file.Duplicate()) != SevenZipResult::kSuccess ||
      copy.db.folder_count() == 0) {
    return false;
  }
  const lzma_sdk::StreamsInfo& streams = copy.db.streams();
  const lzma_sdk::Folder& folder = streams.folders[0];
  for (uint32_t i = 0; i < folder.num_coders; ++i) {
    uint32_t method =
        static_cast<uint32_t>(streams.coders[folder.first_coder + i].method_id);
    if ((method >> 24) == 0x06) return true;
  }
  return false;
}

}  // namespace seven_zip
