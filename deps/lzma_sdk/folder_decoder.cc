#include "deps/lzma_sdk/folder_decoder.h"

#include <lzma.h>
#include <pthread.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <new>
#include <utility>

#include "deps/lzma_sdk/crc32.h"
#include "deps/lzma_sdk/source.h"

namespace lzma_sdk {
namespace {

constexpr size_t kLzmaInputBuffer = 1 << 16;
// The read-ahead of a coder that runs on a thread of its own: slots of
// decoded bytes between it and its reader.
constexpr int kAheadSlots = 4;
constexpr size_t kAheadSlotSize = 1 << 18;
// liblzma takes at most four filters, the last of them LZMA or LZMA2.
constexpr int kMaxChain = LZMA_FILTERS_MAX;
// The step in which an observed decoding reports its progress: small
// enough that a reader of the output follows closely, large enough that
// the coders run long stretches.
constexpr size_t kProgressStep = 1 << 19;

// A packed stream: a byte range of the archive. The packed streams of one
// folder share the archive's stream, and one of them may be read from a
// thread of its own, so every read holds |lock|.
class PackSource final : public Source {
 public:
  PackSource(LookAheadStream* stream, std::mutex* lock, uint64_t offset,
             uint64_t size)
      : stream_(stream), lock_(lock), offset_(offset), left_(size) {}

  Result Read(uint8_t* data, size_t* size) override {
    size_t n = *size < left_ ? *size : static_cast<size_t>(left_);
    if (n) {
      std::lock_guard<std::mutex> guard(*lock_);
      Result r = stream_->ReadAt(offset_, data, n);
      if (r != kOk) return r;
    }
    offset_ += n;
    left_ -= n;
    *size = n;
    return kOk;
  }

 private:
  LookAheadStream* stream_;
  std::mutex* lock_;
  uint64_t offset_;
  uint64_t left_;
};

// Runs |input| on a thread of its own, up to kAheadSlots slots ahead of the
// reader, so that a coder and the one that consumes its output decode side
// by side; when no thread can be started, |input| is read in place.
// Destroying it stops and joins the thread, also midway.
class ThreadedSource final : public Source {
 public:
  ThreadedSource(std::unique_ptr<Source> input, Allocator& allocator)
      : input_(std::move(input)), allocator_(allocator) {}

  ~ThreadedSource() override {
    {
      std::lock_guard<std::mutex> guard(lock_);
      stop_ = true;
    }
    changed_.notify_all();
    if (threaded_) pthread_join(thread_, nullptr);
    for (Slot& slot : slots_) {
      if (slot.data) allocator_.Free(slot.data);
    }
  }

  Result Init() {
    for (Slot& slot : slots_) {
      slot.data = static_cast<uint8_t*>(allocator_.Alloc(kAheadSlotSize));
      if (!slot.data) return kErrorMemory;
    }
    threaded_ =
        pthread_create(&thread_, nullptr, &ThreadedSource::Start, this) == 0;
    return kOk;
  }

  Result Read(uint8_t* data, size_t* size) override {
    if (!threaded_) return input_->Read(data, size);
    size_t done = 0;
    while (done < *size) {
      if (reading_ == nullptr) {
        if (end_result_ != kOk || at_end_) break;
        std::unique_lock<std::mutex> guard(lock_);
        changed_.wait(guard, [this] { return produced_ > consumed_; });
        reading_ = &slots_[consumed_ % kAheadSlots];
        offset_ = 0;
        if (reading_->result != kOk || reading_->size == 0) {
          end_result_ = reading_->result;
          at_end_ = true;
          reading_ = nullptr;
          break;
        }
      }
      size_t n = std::min(*size - done, reading_->size - offset_);
      std::memcpy(data + done, reading_->data + offset_, n);
      done += n;
      offset_ += n;
      if (offset_ == reading_->size) {
        reading_ = nullptr;
        {
          std::lock_guard<std::mutex> guard(lock_);
          ++consumed_;
        }
        changed_.notify_all();
      }
    }
    // What was read before an error is handed out first.
    if (done == 0 && end_result_ != kOk) return end_result_;
    *size = done;
    return kOk;
  }

  bool Borrow(const uint8_t** data, size_t* size, Result* result) override {
    if (!threaded_) return false;
    *size = 0;
    *result = kOk;
    if (reading_ != nullptr) {
      // The slot lent last time goes back to the thread.
      reading_ = nullptr;
      {
        std::lock_guard<std::mutex> guard(lock_);
        ++consumed_;
      }
      changed_.notify_all();
    }
    if (end_result_ != kOk || at_end_) {
      *result = end_result_;
      return true;
    }
    Slot* slot;
    {
      std::unique_lock<std::mutex> guard(lock_);
      changed_.wait(guard, [this] { return produced_ > consumed_; });
      slot = &slots_[consumed_ % kAheadSlots];
    }
    if (slot->result != kOk || slot->size == 0) {
      end_result_ = slot->result;
      at_end_ = true;
      *result = end_result_;
      return true;
    }
    reading_ = slot;
    offset_ = slot->size;
    *data = slot->data;
    *size = slot->size;
    return true;
  }

 private:
  struct Slot {
    uint8_t* data = nullptr;
    size_t size = 0;
    Result result = kOk;
  };

  static void* Start(void* self) {
    static_cast<ThreadedSource*>(self)->Run();
    return nullptr;
  }

  void Run() {
    for (;;) {
      Slot* slot;
      {
        std::unique_lock<std::mutex> guard(lock_);
        changed_.wait(guard, [this] {
          return stop_ || produced_ - consumed_ < kAheadSlots;
        });
        if (stop_) return;
        slot = &slots_[produced_ % kAheadSlots];
      }
      size_t n = kAheadSlotSize;
      Result r = input_->Read(slot->data, &n);
      slot->size = r == kOk ? n : 0;
      slot->result = r;
      {
        std::lock_guard<std::mutex> guard(lock_);
        ++produced_;
      }
      changed_.notify_all();
      if (r != kOk || n == 0) return;
    }
  }

  std::unique_ptr<Source> input_;
  Allocator& allocator_;
  Slot slots_[kAheadSlots];
  pthread_t thread_{};
  bool threaded_ = false;
  std::mutex lock_;
  std::condition_variable changed_;
  // Slots filled and slots given back, counted from the start.
  uint64_t produced_ = 0;
  uint64_t consumed_ = 0;
  bool stop_ = false;
  // The reader's side only.
  Slot* reading_ = nullptr;
  size_t offset_ = 0;
  bool at_end_ = false;
  Result end_result_ = kOk;
};

// The copy method: the input, cut to the coder's size.
class CopySource final : public Source {
 public:
  CopySource(std::unique_ptr<Source> input, uint64_t size)
      : input_(std::move(input)), left_(size) {}

  Result Read(uint8_t* data, size_t* size) override {
    size_t n = *size < left_ ? *size : static_cast<size_t>(left_);
    size_t done = 0;
    while (done < n) {
      size_t chunk = n - done;
      Result r = input_->Read(data + done, &chunk);
      if (r != kOk) return r;
      if (chunk == 0) return kErrorInputEof;
      done += chunk;
    }
    left_ -= n;
    *size = n;
    return kOk;
  }

 private:
  std::unique_ptr<Source> input_;
  uint64_t left_;
};

void* LzmaAlloc(void* opaque, size_t count, size_t size) {
  if (size != 0 && count > SIZE_MAX / size) return nullptr;
  return static_cast<Allocator*>(opaque)->Alloc(count * size);
}

void LzmaFree(void* opaque, void* block) {
  static_cast<Allocator*>(opaque)->Free(block);
}

Result FromLzmaError(lzma_ret ret) {
  switch (ret) {
  case LZMA_MEM_ERROR:
    return kErrorMemory;
  case LZMA_OPTIONS_ERROR:
    return kErrorUnsupported;
  case LZMA_BUF_ERROR:
    return kErrorInputEof;
  default:
    return kErrorData;
  }
}

// The liblzma filter of a 7z method that converts branches or deltas, or
// LZMA_VLI_UNKNOWN.
lzma_vli FilterOf(uint64_t method) {
  switch (method) {
  case kMethodDelta:
    return LZMA_FILTER_DELTA;
  case kMethodX86:
  case kMethodBcjX86:
    return LZMA_FILTER_X86;
  case kMethodPpc:
  case kMethodBranchPpc:
    return LZMA_FILTER_POWERPC;
  case kMethodIa64:
  case kMethodBranchIa64:
    return LZMA_FILTER_IA64;
  case kMethodArm:
  case kMethodBranchArm:
    return LZMA_FILTER_ARM;
  case kMethodArmThumb:
  case kMethodBranchArmThumb:
    return LZMA_FILTER_ARMTHUMB;
  case kMethodSparc:
  case kMethodBranchSparc:
    return LZMA_FILTER_SPARC;
#ifdef LZMA_FILTER_ARM64
  case kMethodArm64:
    return LZMA_FILTER_ARM64;
#endif
  default:
    return LZMA_VLI_UNKNOWN;
  }
}

bool IsLzma(uint64_t method) {
  return method == kMethodLzma || method == kMethodLzma2;
}

// An LZMA or LZMA2 coder with up to three converters above it, decoded by
// one liblzma raw decoder.
class LzmaSource final : public Source {
 public:
  LzmaSource(std::unique_ptr<Source> input, uint64_t size, Allocator& allocator)
      : input_(std::move(input)), left_(size), allocator_(allocator) {
    lzma_allocator_.alloc = LzmaAlloc;
    lzma_allocator_.free = LzmaFree;
    lzma_allocator_.opaque = &allocator_;
  }

  ~LzmaSource() override {
    lzma_end(&stream_);
    for (lzma_filter& filter : filters_) {
      if (filter.options) allocator_.Free(filter.options);
    }
    if (buffer_) allocator_.Free(buffer_);
  }

  // |methods| from the output side down to the LZMA coder, whose output
  // has |lzma_size| bytes.
  Result Init(const uint64_t* methods, const uint8_t* const* properties,
              const uint32_t* property_sizes, int count, uint64_t lzma_size) {
    for (int i = 0; i <= kMaxChain; ++i)
      filters_[i] = {LZMA_VLI_UNKNOWN, nullptr};
    for (int i = 0; i < count; ++i) {
      lzma_filter& filter = filters_[i];
      bool last = i == count - 1;
      if (last) {
        filter.id =
            methods[i] == kMethodLzma ? LZMA_FILTER_LZMA1 : LZMA_FILTER_LZMA2;
      } else {
        filter.id = FilterOf(methods[i]);
      }
      lzma_ret ret = lzma_properties_decode(&filter, &lzma_allocator_,
                                            properties[i], property_sizes[i]);
      if (ret != LZMA_OK) {
        filter.options = nullptr;
        return ret == LZMA_MEM_ERROR ? kErrorMemory : kErrorUnsupported;
      }
      if (last) {
        auto* options = static_cast<lzma_options_lzma*>(filter.options);
        // No match reaches further back than the data itself, so a
        // dictionary larger than the output would only waste memory.
        if (options->dict_size > lzma_size)
          options->dict_size = static_cast<uint32_t>(
              lzma_size < LZMA_DICT_SIZE_MIN ? LZMA_DICT_SIZE_MIN : lzma_size);
        if (filter.id == LZMA_FILTER_LZMA1) {
          // The size tells the decoder where the data ends, so that the
          // converters above it flush their last bytes.
          filter.id = LZMA_FILTER_LZMA1EXT;
          options->ext_flags = LZMA_LZMA1EXT_ALLOW_EOPM;
          options->ext_size_low = static_cast<uint32_t>(lzma_size);
          options->ext_size_high = static_cast<uint32_t>(lzma_size >> 32);
        }
      }
    }
    stream_.allocator = &lzma_allocator_;
    lzma_ret ret = lzma_raw_decoder(&stream_, filters_);
    if (ret != LZMA_OK) return FromLzmaError(ret);
    buffer_ = static_cast<uint8_t*>(allocator_.Alloc(kLzmaInputBuffer));
    if (!buffer_) return kErrorMemory;
    return kOk;
  }

  Result Read(uint8_t* data, size_t* size) override {
    size_t wanted = *size < left_ ? *size : static_cast<size_t>(left_);
    stream_.next_out = data;
    stream_.avail_out = wanted;
    while (stream_.avail_out > 0) {
      if (stream_.avail_in == 0 && !input_end_) {
        size_t n = kLzmaInputBuffer;
        Result r = input_->Read(buffer_, &n);
        if (r != kOk) return r;
        if (n == 0) input_end_ = true;
        stream_.next_in = buffer_;
        stream_.avail_in = n;
      }
      size_t before = stream_.avail_out;
      lzma_ret ret = lzma_code(&stream_, input_end_ ? LZMA_FINISH : LZMA_RUN);
      if (ret == LZMA_STREAM_END) {
        // The data ended before the size the archive gives it.
        if (stream_.avail_out != 0) return kErrorData;
        break;
      }
      if (ret != LZMA_OK) return FromLzmaError(ret);
      if (input_end_ && stream_.avail_in == 0 && stream_.avail_out == before)
        return kErrorInputEof;
    }
    left_ -= wanted;
    *size = wanted;
    return kOk;
  }

 private:
  std::unique_ptr<Source> input_;
  uint64_t left_;
  Allocator& allocator_;
  lzma_allocator lzma_allocator_;
  lzma_stream stream_ = LZMA_STREAM_INIT;
  lzma_filter filters_[kMaxChain + 1] = {};
  uint8_t* buffer_ = nullptr;
  bool input_end_ = false;
};

// Builds the sources of one folder, from its data output down to the
// packed streams.
class GraphBuilder {
 public:
  GraphBuilder(const StreamsInfo& streams, const Folder& folder,
               LookAheadStream* stream, std::mutex* stream_lock,
               Allocator& allocator)
      : streams_(streams), folder_(folder), stream_(stream),
        stream_lock_(stream_lock), allocator_(allocator) {}

  Result BuildOutput(uint32_t out_index, std::unique_ptr<Source>* result) {
    uint32_t coder;
    if (!CoderOfOutput(out_index, &coder)) return kErrorArchive;
    const Coder& c = CoderAt(coder);
    if (!Visit(coder)) return kErrorArchive;
    if (c.num_out_streams != 1) return kErrorUnsupported;
    uint64_t size = UnpackSize(out_index);
    uint32_t first_in = FirstInput(coder);

    if (c.method_id == kMethodCopy && c.num_in_streams == 1) {
      std::unique_ptr<Source> input;
      Result r = BuildInput(first_in, &input);
      if (r != kOk) return r;
      result->reset(new (std::nothrow) CopySource(std::move(input), size));
      return *result ? kOk : kErrorMemory;
    }
    if (c.method_id == kMethodBcj2 && c.num_in_streams == 4) {
      std::unique_ptr<Source> inputs[4];
      for (uint32_t i = 0; i < 4; ++i) {
        Result r = BuildInput(first_in + i, &inputs[i]);
        if (r != kOk) return r;
      }
      // The main stream is nearly all of the folder's data: its decoder
      // runs beside the converter.
      std::unique_ptr<ThreadedSource> main(
          new (std::nothrow) ThreadedSource(std::move(inputs[0]), allocator_));
      if (!main) return kErrorMemory;
      Result r = main->Init();
      if (r != kOk) return r;
      inputs[0] = std::move(main);
      return MakeBcj2Source(inputs, size, allocator_, result);
    }
    if (c.num_in_streams != 1) return kErrorUnsupported;
    if (!IsLzma(c.method_id) && FilterOf(c.method_id) == LZMA_VLI_UNKNOWN)
      return kErrorUnsupported;

    // Converters join the LZMA coder below them in one liblzma chain.
    uint64_t methods[kMaxChain];
    const uint8_t* properties[kMaxChain];
    uint32_t property_sizes[kMaxChain];
    int count = 0;
    uint32_t current = coder;
    uint32_t current_out = out_index;
    for (;;) {
      const Coder& cc = CoderAt(current);
      if (count == kMaxChain) return kErrorUnsupported;
      methods[count] = cc.method_id;
      properties[count] = streams_.properties.data() + cc.properties_offset;
      property_sizes[count] = cc.properties_size;
      ++count;
      if (IsLzma(cc.method_id)) break;
      // A converter reads the output of the coder bound to its input.
      uint32_t bound_out;
      if (!BoundOutput(FirstInput(current), &bound_out))
        return kErrorUnsupported;
      uint32_t next;
      if (!CoderOfOutput(bound_out, &next)) return kErrorArchive;
      const Coder& nc = CoderAt(next);
      if (nc.num_in_streams != 1 || nc.num_out_streams != 1 ||
          (!IsLzma(nc.method_id) && FilterOf(nc.method_id) == LZMA_VLI_UNKNOWN))
        return kErrorUnsupported;
      if (!Visit(next)) return kErrorArchive;
      current = next;
      current_out = bound_out;
    }
    std::unique_ptr<Source> input;
    Result r = BuildInput(FirstInput(current), &input);
    if (r != kOk) return r;
    std::unique_ptr<LzmaSource> source(
        new (std::nothrow) LzmaSource(std::move(input), size, allocator_));
    if (!source) return kErrorMemory;
    r = source->Init(methods, properties, property_sizes, count,
                     UnpackSize(current_out));
    if (r != kOk) return r;
    *result = std::move(source);
    return kOk;
  }

 private:
  const Coder& CoderAt(uint32_t coder) const {
    return streams_.coders[folder_.first_coder + coder];
  }

  uint64_t UnpackSize(uint32_t out_index) const {
    return streams_.unpack_sizes[folder_.first_unpack_size + out_index];
  }

  bool CoderOfOutput(uint32_t out_index, uint32_t* coder) const {
    uint32_t first = 0;
    for (uint32_t i = 0; i < folder_.num_coders; ++i) {
      uint32_t n = CoderAt(i).num_out_streams;
      if (out_index < first + n) {
        *coder = i;
        return true;
      }
      first += n;
    }
    return false;
  }

  uint32_t FirstInput(uint32_t coder) const {
    uint32_t first = 0;
    for (uint32_t i = 0; i < coder; ++i) first += CoderAt(i).num_in_streams;
    return first;
  }

  bool BoundOutput(uint32_t in_index, uint32_t* out_index) const {
    for (uint32_t i = 0; i < folder_.num_bind_pairs; ++i) {
      const BindPair& pair = streams_.bind_pairs[folder_.first_bind_pair + i];
      if (pair.in_index == in_index) {
        *out_index = pair.out_index;
        return true;
      }
    }
    return false;
  }

  bool Visit(uint32_t coder) {
    uint64_t bit = uint64_t{1} << coder;
    if (visited_ & bit) return false;
    visited_ |= bit;
    return true;
  }

  Result BuildInput(uint32_t in_index, std::unique_ptr<Source>* result) {
    uint32_t out_index;
    if (BoundOutput(in_index, &out_index))
      return BuildOutput(out_index, result);
    for (uint32_t i = 0; i < folder_.num_packed_streams; ++i) {
      if (streams_.packed_in_streams[folder_.first_packed_in_stream + i] !=
          in_index) {
        continue;
      }
      uint32_t pack = folder_.first_pack_stream + i;
      result->reset(new (std::nothrow) PackSource(stream_, stream_lock_,
                                                  streams_.pack_offsets[pack],
                                                  streams_.pack_sizes[pack]));
      return *result ? kOk : kErrorMemory;
    }
    return kErrorArchive;
  }

  const StreamsInfo& streams_;
  const Folder& folder_;
  LookAheadStream* stream_;
  std::mutex* stream_lock_;
  Allocator& allocator_;
  uint64_t visited_ = 0;
};

}  // namespace

FolderDecoder::FolderDecoder(Allocator& allocator) : allocator_(allocator) {}

FolderDecoder::~FolderDecoder() = default;

void FolderDecoder::Reset() { root_.reset(); }

Result FolderDecoder::Decode(const StreamsInfo& streams, uint32_t folder,
                             LookAheadStream* stream, uint8_t* output,
                             size_t output_size, DecodeObserver* observer) {
  Reset();
  if (folder >= streams.folders.size()) return kErrorParam;
  const Folder& f = streams.folders[folder];
  if (streams.FolderUnpackSize(folder) != output_size) return kErrorParam;
  GraphBuilder builder(streams, f, stream, &stream_lock_, allocator_);
  Result r = builder.BuildOutput(f.main_out_stream, &root_);
  if (f.crc_defined) observer = nullptr;
  if (r == kOk) {
    size_t done = 0;
    while (done < output_size) {
      size_t n = output_size - done;
      if (observer && n > kProgressStep) n = kProgressStep;
      r = root_->Read(output + done, &n);
      if (r != kOk) break;
      if (n == 0) {
        r = kErrorData;
        break;
      }
      done += n;
      if (observer && !observer->OnDecoded(done)) {
        r = kErrorWrite;
        break;
      }
    }
  }
  Reset();
  if (r == kOk && f.crc_defined && Crc32(output, output_size) != f.crc)
    r = kErrorCrc;
  return r;
}

Result DecodeFolder(const StreamsInfo& streams, uint32_t folder,
                    LookAheadStream* stream, uint8_t* output,
                    size_t output_size, Allocator& allocator) {
  FolderDecoder decoder(allocator);
  return decoder.Decode(streams, folder, stream, output, output_size);
}

}  // namespace lzma_sdk
