/*
 * Tests ArchiveDb and DecodeFolder end to end. Sample files are packed by an external 7z tool
 * under several switch sets, and the archive bytes are served from memory through a
 * LookAheadStream. Each archive is opened, every folder is decoded and cut back into files by
 * their unpack positions, and the files are compared with the originals and their CRCs. Other
 * cases flip or cut bytes of good archives, build a plain header by hand to probe counts that
 * overrun it, and check encrypted archives, DecodeFolder's size rule and CRC-32 known answers.
 */
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "deps/lzma_sdk/archive_db.h"
#include "deps/lzma_sdk/crc32.h"
#include "deps/lzma_sdk/folder_decoder.h"
#include "deps/lzma_sdk/test/seven_zip_tool.h"
#include "gtest/gtest.h"

namespace lzma_sdk {
namespace {

using test::Create7z;
using test::ReadHostFile;
using test::ScopedHostDir;
using test::WriteHostFile;

// The archive as an in-memory stream.
class MemoryInStream final : public SeekInStream {
 public:
  explicit MemoryInStream(std::vector<uint8_t> data) : data_(std::move(data)) {}

  Result Read(void* out, size_t* size) override {
    // Positions past the end, which Seek allows, give n = 0, so a read there returns kOk with
    // *size 0 rather than an error.
    size_t n = position_ < data_.size() ? data_.size() - position_ : 0;
    if (*size < n) n = *size;
    if (n) memcpy(out, data_.data() + position_, n);
    position_ += n;
    *size = n;
    return kOk;
  }

  // The new position is base plus *position, for example kEnd with -10 on 100 bytes gives 90. Only
  // a negative result fails; a position beyond the end is kept.
  Result Seek(int64_t* position, SeekOrigin origin) override {
    int64_t base = origin == SeekOrigin::kSet       ? 0
                   : origin == SeekOrigin::kCurrent ? int64_t(position_)
                                                    : int64_t(data_.size());
    if (base + *position < 0) return kErrorRead;
    position_ = size_t(base + *position);
    *position = int64_t(position_);
    return kOk;
  }

 private:
  std::vector<uint8_t> data_;
  size_t position_ = 0;
};

// Members are built in declaration order, so source and buffer exist before stream is constructed
// over them, and stream exists before db reads through it.
struct OpenArchive {
  explicit OpenArchive(std::vector<uint8_t> data)
      : source(std::move(data)), buffer(1 << 14),
        stream(&source, buffer.data(), buffer.size()), db(MallocAllocator()) {
    // Done in the constructor so that Open can read through the stream at once.
    stream.Init();
  }

  Result Open() { return db.Open(&stream, MallocAllocator()); }

  std::string Name(uint32_t index) const {
    // The first call, with a null buffer, only returns the length including the terminator; the
    // second fills the string, and pop_back drops the terminator.
    std::u16string name(db.GetFileName(index, nullptr), u'\0');
    db.GetFileName(index, name.data());
    name.pop_back();
    std::string ascii;
    // Backslashes become slashes and each unit is narrowed to char, which keeps the sample files'
    // names intact.
    for (char16_t c : name) ascii.push_back(c == u'\\' ? '/' : char(c));
    return ascii;
  }

  // Every file with data, by name, decoded folder by folder.
  Result DecodeAll(std::map<std::string, std::vector<uint8_t>>* files) {
    for (uint32_t f = 0; f < db.folder_count(); ++f) {
      // The whole folder is decoded into one buffer, since DecodeFolder requires the output size
      // to equal the folder's unpack size.
      std::vector<uint8_t> data(db.streams().FolderUnpackSize(f));
      Result r = DecodeFolder(db.streams(), f, &stream, data.data(),
                              data.size(), MallocAllocator());
      if (r != kOk) return r;
      uint32_t first = db.streams().folders[f].first_file;
      // A folder's files start at its first_file and run while their folder is f. Files without
      // data carry kNoIndex as their folder and never match.
      for (uint32_t i = first; i < db.file_count() && db.file(i).folder == f;
           ++i) {
        // Unpack positions count across all folders, so each file's start is made relative to the
        // folder's first file. For example, first at 1000, file i at 1300 and the next at 1500
        // give bytes 300 to 500 of the buffer. i + 1 may be file_count(), which unpack_position
        // allows.
        uint64_t start = db.unpack_position(i) - db.unpack_position(first);
        uint64_t size = db.unpack_position(i + 1) - db.unpack_position(i);
        std::vector<uint8_t> bytes(data.begin() + start,
                                   data.begin() + start + size);
        // The CRC is checked only where the entry defines one.
        if (db.file(i).crc_defined &&
            Crc32(bytes.data(), bytes.size()) != db.file(i).crc) {
          return kErrorCrc;
        }
        (*files)[Name(i)] = std::move(bytes);
      }
    }
    return kOk;
  }

  MemoryInStream source;
  std::vector<uint8_t> buffer;
  LookAheadStream stream;
  ArchiveDb db;
};

// Sample files: machine code, text, random bytes, an empty file and an
// empty directory.
class ArchiveDbTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Every file below lives under the scoped directory, so an empty path would scatter them
    // elsewhere.
    ASSERT_FALSE(dir_.path().empty());
    files_["code/app.exe"] = test::MachineCodeLike(300000, 1);
    files_["code/lib.dll"] = test::MachineCodeLike(70001, 2);
    files_["text/readme.txt"] = test::TextLike(50000, 3);
    files_["random.bin"] = test::RandomBytes(40000, 4);
    files_["tiny"] = {0xE8};
    files_["empty.txt"] = {};
    for (const auto& [name, data] : files_)
      ASSERT_TRUE(WriteHostFile(src() + "/" + name, data));
    // An empty directory tree, so the archive holds directory entries with no files under them.
    std::filesystem::create_directories(src() + "/dir/sub");
  }

  std::string src() const { return dir_.path() + "/src"; }

  std::vector<uint8_t> Make(const std::string& switches) {
    std::string archive = dir_.path() + "/a.7z";
    // Removed first so that each call packs a fresh archive, not one left by an earlier call.
    std::remove(archive.c_str());
    EXPECT_TRUE(Create7z(src(), archive, switches, "*"));
    return ReadHostFile(archive);
  }

  ScopedHostDir dir_;
  std::map<std::string, std::vector<uint8_t>> files_;
};

// Each way the tool packs: every file comes back byte for byte, directories
// are directories and empty files are files without data.
TEST_F(ArchiveDbTest, DecodesWhatTheToolPacked) {
  // Stored, LZMA and LZMA2 with solid mode on and off, an uncompressed header, branch converters
  // chained before LZMA, and BCJ2 with its four inputs bound to separate LZMA coders.
  const char* const kSwitches[] = {
      "-m0=Copy",
      "-m0=LZMA -ms=off",
      "-m0=LZMA2 -ms=on",
      "-m0=LZMA2 -mhc=off",
      "-m0=BCJ -m1=LZMA",
      "-mf=BCJ -m0=LZMA2 -ms=off",
      "-mf=BCJ2",
      "-m0=BCJ2 -m1=LZMA -m2=LZMA -m3=LZMA -mb0:1 -mb0s1:2 -mb0s2:3",
      "-m0=Delta:4 -m1=LZMA2",
      "-m0=ARM64 -m1=LZMA2",
  };
  for (const char* switches : kSwitches) {
    SCOPED_TRACE(switches);
    OpenArchive archive(Make(switches));
    ASSERT_EQ(kOk, archive.Open());
    std::map<std::string, bool> directories;
    for (uint32_t i = 0; i < archive.db.file_count(); ++i) {
      const FileEntry& entry = archive.db.file(i);
      if (entry.is_directory) directories[archive.Name(i)] = true;
      EXPECT_TRUE(entry.mtime_defined) << archive.Name(i);
      // Having a stream and belonging to a folder go together for every entry.
      EXPECT_EQ(entry.has_stream, entry.folder != kNoIndex);
    }
    // code and text come from the file paths, and dir and dir/sub from the empty tree.
    EXPECT_EQ(
        (std::map<std::string, bool>{
            {"code", true}, {"dir", true}, {"dir/sub", true}, {"text", true}}),
        directories);
    std::map<std::string, std::vector<uint8_t>> decoded;
    ASSERT_EQ(kOk, archive.DecodeAll(&decoded));
    // Six sample files, less empty.txt, which has no data.
    EXPECT_EQ(5u, decoded.size());
    for (const auto& [name, data] : files_) {
      if (data.empty()) {
        // An empty file is stored without a stream, so DecodeAll never yields it.
        EXPECT_EQ(0u, decoded.count(name)) << name;
      } else {
        EXPECT_TRUE(decoded[name] == data) << name;
      }
    }
  }
}

TEST_F(ArchiveDbTest, ManyFilesInOneSolidFolder) {
  std::string many = dir_.path() + "/many";
  for (int i = 0; i < 300; ++i) {
    ASSERT_TRUE(WriteHostFile(many + "/f" + std::to_string(i),
                              test::TextLike(i * 7, i)));
  }
  std::string archive = dir_.path() + "/many.7z";
  ASSERT_TRUE(Create7z(many, archive, "-m0=LZMA2 -ms=on", "*"));
  OpenArchive opened(ReadHostFile(archive));
  ASSERT_EQ(kOk, opened.Open());
  EXPECT_EQ(300u, opened.db.file_count());
  // With solid mode on, all 300 files share one folder.
  EXPECT_EQ(1u, opened.db.folder_count());
  std::map<std::string, std::vector<uint8_t>> decoded;
  ASSERT_EQ(kOk, opened.DecodeAll(&decoded));
  // Starts at 1 because f0 has zero bytes and therefore no data.
  for (int i = 1; i < 300; ++i)
    EXPECT_TRUE(decoded["f" + std::to_string(i)] == test::TextLike(i * 7, i));
}

TEST_F(ArchiveDbTest, DamagedArchives) {
  std::vector<uint8_t> good = Make("-m0=LZMA2 -ms=on");
  ASSERT_GT(good.size(), 1000u);
  OpenArchive plain(good);
  ASSERT_EQ(kOk, plain.Open());
  // Where the first packed stream begins, used below to damage data rather than the header.
  uint64_t data_offset = plain.db.streams().pack_offsets[0];

  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    Result open;
  };
  std::vector<uint8_t> header_byte = good;
  // A byte near the end of the archive, inside the header, which fails the header's CRC.
  header_byte[good.size() - 10] ^= 0x40;
  std::vector<uint8_t> start_header = good;
  // Byte 15 lies in the range from 12 to 31 that the start-header CRC at offset 8 covers.
  start_header[15] ^= 1;
  // Dropping the archive's last 20 bytes cuts the header short, so reading it runs out of input.
  std::vector<uint8_t> truncated(good.begin(), good.end() - 20);
  std::vector<uint8_t> signature = good;
  signature[1] = 'Z';
  // Only 20 bytes, shorter than the 32-byte signature header.
  std::vector<uint8_t> short_file(good.begin(), good.begin() + 20);
  const Case kCases[] = {
      {"header byte", header_byte, kErrorCrc},
      {"start header", start_header, kErrorCrc},
      {"truncated", truncated, kErrorInputEof},
      {"signature", signature, kErrorNoArchive},
      {"shorter than a signature header", short_file, kErrorNoArchive},
      {"empty", {}, kErrorNoArchive},
  };
  for (const Case& c : kCases) {
    OpenArchive archive(c.bytes);
    EXPECT_EQ(c.open, archive.Open()) << c.name;
    // Open leaves the database empty after every failure.
    EXPECT_EQ(0u, archive.db.file_count()) << c.name;
  }

  // A damaged data byte: the folder fails to decode or fails its CRC.
  std::vector<uint8_t> data_byte = good;
  // The header is untouched, so Open succeeds and the damage shows only when the data is decoded.
  data_byte[data_offset + 500] ^= 0x55;
  OpenArchive archive(data_byte);
  ASSERT_EQ(kOk, archive.Open());
  std::map<std::string, std::vector<uint8_t>> decoded;
  Result r = archive.DecodeAll(&decoded);
  EXPECT_TRUE(r == kErrorData || r == kErrorCrc) << r;

  // In a BCJ2 folder, whose main stream decodes on a thread of its own, the
  // failure comes back the same way, from each packed stream.
  std::vector<uint8_t> bcj2 = Make("-mf=BCJ2 -ms=on");
  OpenArchive bcj2_plain(bcj2);
  ASSERT_EQ(kOk, bcj2_plain.Open());
  const StreamsInfo& streams = bcj2_plain.db.streams();
  // Each packed stream is damaged in turn, at its middle byte. A stream cut short by the damage
  // may also end in kErrorInputEof.
  for (size_t pack = 0; pack < streams.pack_offsets.size(); ++pack) {
    SCOPED_TRACE(pack);
    std::vector<uint8_t> damaged = bcj2;
    damaged[streams.pack_offsets[pack] + streams.pack_sizes[pack] / 2] ^= 0x55;
    OpenArchive opened(damaged);
    ASSERT_EQ(kOk, opened.Open());
    decoded.clear();
    r = opened.DecodeAll(&decoded);
    EXPECT_TRUE(r == kErrorData || r == kErrorCrc || r == kErrorInputEof) << r;
  }
}

TEST_F(ArchiveDbTest, EncryptedArchives) {
  // An encrypted header cannot even be read; encrypted data opens but does
  // not decode.
  OpenArchive header(Make("-mhe=on -pSecret"));
  // An encrypted header cannot be parsed at all, so Open itself fails.
  EXPECT_EQ(kErrorUnsupported, header.Open());
  OpenArchive data(Make("-mhe=off -pSecret"));
  ASSERT_EQ(kOk, data.Open());
  std::map<std::string, std::vector<uint8_t>> decoded;
  EXPECT_EQ(kErrorUnsupported, data.DecodeAll(&decoded));
}

// A signature header and |header| as the archive's plain header, with every
// CRC right, after |packed| bytes of packed data.
std::vector<uint8_t> WithPlainHeader(const std::vector<uint8_t>& packed,
                                     const std::vector<uint8_t>& header) {
  // Builds the 32-byte signature header, with every multi-byte field written little-endian by put.
  std::vector<uint8_t> archive = {'7', 'z', 0xBC, 0xAF, 0x27, 0x1C, 0, 4};
  archive.resize(32);
  auto put = [&](size_t at, uint64_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) archive[at + i] = uint8_t(value >> (8 * i));
  };
  // The header's offset counts from the end of the signature header, so the packed size places the
  // header right after the packed bytes.
  put(12, packed.size(), 8);
  put(20, header.size(), 8);
  put(28, Crc32(header.data(), header.size()), 4);
  // Written last because this CRC covers the 20 bytes from offset 12, which hold the offset, size
  // and header CRC written above.
  put(8, Crc32(archive.data() + 12, 20), 4);
  archive.insert(archive.end(), packed.begin(), packed.end());
  archive.insert(archive.end(), header.begin(), header.end());
  return archive;
}

// Counts in the header that promise more bytes than follow them: the
// archive is damaged, even where the count would fit if its own bytes were
// counted as what follows.
TEST(ArchiveDbHeaderTest, CountsBeyondTheRestOfTheHeader) {
  // One packed byte, one folder of one LZMA2 coder, no files.
  auto header = [](std::vector<uint8_t> property_count) {
    std::vector<uint8_t> h = {0x01, 0x04, 0x06, 0x00, 0x01, 0x09, 0x01, 0x00,
                              0x07, 0x0B, 0x01, 0x00, 0x01, 0x21, 0x21};
    // The property count comes right after the fixed prefix, so each case changes only how many
    // bytes the count claims.
    h.insert(h.end(), property_count.begin(), property_count.end());
    // The rest: unpack size 5, then the ends of unpack info, streams info
    // and header; five bytes.
    const uint8_t rest[] = {0x0C, 0x05, 0x00, 0x00, 0x00};
    h.insert(h.end(), std::begin(rest), std::end(rest));
    return h;
  };
  struct Case {
    const char* name;
    std::vector<uint8_t> property_count;
    Result open;
  };
  const Case kCases[] = {
      // Reads the five bytes as properties: nothing is left to end on.
      {"properties are the rest", {0x05}, kErrorArchive},
      // Two-byte count of 6 and 7: within the bytes left before the count,
      // beyond those after it.
      {"one more than the rest", {0x80, 0x06}, kErrorArchive},
      {"count's own bytes", {0x80, 0x07}, kErrorArchive},
      {"nine-byte count", {0xFF, 7, 0, 0, 0, 0, 0, 0, 0}, kErrorArchive},
  };
  for (const Case& c : kCases) {
    OpenArchive archive(WithPlainHeader({0x00}, header(c.property_count)));
    EXPECT_EQ(c.open, archive.Open()) << c.name;
    // A header that fails to parse leaves no folders behind.
    EXPECT_EQ(0u, archive.db.folder_count()) << c.name;
  }
  // The same header with no properties opens.
  std::vector<uint8_t> plain = {0x01, 0x04, 0x06, 0x00, 0x01, 0x09, 0x01,
                                0x00, 0x07, 0x0B, 0x01, 0x00, 0x01, 0x01,
                                0x21, 0x0C, 0x05, 0x00, 0x00, 0x00};
  OpenArchive archive(WithPlainHeader({0x00}, plain));
  EXPECT_EQ(kOk, archive.Open());
  EXPECT_EQ(1u, archive.db.folder_count());
}

TEST(FolderDecoderTest, OutputMustBeTheFolderSize) {
  ScopedHostDir dir;
  ASSERT_TRUE(WriteHostFile(dir.path() + "/src/a", test::TextLike(1000, 1)));
  ASSERT_TRUE(Create7z(dir.path() + "/src", dir.path() + "/a.7z", "", "a"));
  OpenArchive archive(ReadHostFile(dir.path() + "/a.7z"));
  ASSERT_EQ(kOk, archive.Open());
  // The buffer holds 1001 bytes, so only the size passed, not the buffer, decides each outcome.
  std::vector<uint8_t> out(1001);
  // The folder holds 1000 bytes, and 999 is refused before anything is read.
  EXPECT_EQ(kErrorParam, DecodeFolder(archive.db.streams(), 0, &archive.stream,
                                      out.data(), 999, MallocAllocator()));
  // The archive has a single folder, so index 1 is out of range.
  EXPECT_EQ(kErrorParam, DecodeFolder(archive.db.streams(), 1, &archive.stream,
                                      out.data(), 1000, MallocAllocator()));
  EXPECT_EQ(kOk, DecodeFolder(archive.db.streams(), 0, &archive.stream,
                              out.data(), 1000, MallocAllocator()));
}

TEST(Crc32Test, KnownAnswers) {
  // The inversion on entry and on exit cancel out for no bytes, giving 0.
  EXPECT_EQ(0u, Crc32("", 0));
  EXPECT_EQ(0xCBF43926u, Crc32("123456789", 9));
  // Across the eight-byte steps and the tail, in pieces.
  std::string text = "The quick brown fox jumps over the lazy dog";
  EXPECT_EQ(0x414FA339u, Crc32(text.data(), text.size()));
  // The 13-byte split makes each part run one eight-byte step and then a tail: 8 plus 5 bytes, and
  // 24 plus 6 of the remaining 30.
  EXPECT_EQ(0x414FA339u, Crc32Update(Crc32(text.data(), 13), text.data() + 13,
                                     text.size() - 13));
}

}  // namespace
}  // namespace lzma_sdk
