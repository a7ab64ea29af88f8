// Pickles from other processes: reads of every field type, in any order,
// over arbitrary bytes. What reads back is written into a new pickle, which
// must read back the same.
//
// Input (through FuzzedDataProvider): a list of reads to try, then the bytes
// of the serialised pickle.
#include <cstddef>
#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include <fuzzer/FuzzedDataProvider.h>

#include "base/pickle.h"
#include "fuzz/fuzz_check.h"

namespace {

enum class Read : uint8_t {
  kBool,
  kInt,
  kUInt32,
  kInt64,
  kData,
  kString,
  kMaxValue = kString,
};

using Field = std::variant<bool, int, uint32_t, int64_t, std::string>;

// One read of |kind|; false when it fails. |bytes| is the whole serialised
// buffer: data read in place must lie within it.
bool ReadField(base::PickleIterator* iter, Read kind,
               const std::vector<uint8_t>& bytes, Field* field) {
  switch (kind) {
  case Read::kBool: {
    bool value;
    if (!iter->ReadBool(&value)) return false;
    *field = value;
    return true;
  }
  case Read::kInt: {
    int value;
    if (!iter->ReadInt(&value)) return false;
    *field = value;
    return true;
  }
  case Read::kUInt32: {
    uint32_t value;
    if (!iter->ReadUInt32(&value)) return false;
    *field = value;
    return true;
  }
  case Read::kInt64: {
    int64_t value;
    if (!iter->ReadInt64(&value)) return false;
    *field = value;
    return true;
  }
  case Read::kData: {
    const char* data = nullptr;
    size_t length = 0;
    if (!iter->ReadData(&data, &length)) return false;
    if (length > 0) {
      const auto* begin = reinterpret_cast<const uint8_t*>(data);
      FUZZ_CHECK(begin >= bytes.data());
      FUZZ_CHECK(begin + length <= bytes.data() + bytes.size());
    }
    *field = std::string(data, length);
    return true;
  }
  case Read::kString: {
    std::string value;
    if (!iter->ReadString(&value)) return false;
    *field = std::move(value);
    return true;
  }
  }
  return false;
}

void WriteField(base::Pickle* pickle, Read kind, const Field& field) {
  switch (kind) {
  case Read::kBool:
    pickle->WriteBool(std::get<bool>(field));
    break;
  case Read::kInt:
    pickle->WriteInt(std::get<int>(field));
    break;
  case Read::kUInt32:
    pickle->WriteUInt32(std::get<uint32_t>(field));
    break;
  case Read::kInt64:
    pickle->WriteInt64(std::get<int64_t>(field));
    break;
  case Read::kData:
  case Read::kString: {
    const std::string& text = std::get<std::string>(field);
    if (kind == Read::kData) {
      pickle->WriteData(text.data(), text.size());
    } else {
      pickle->WriteString(text);
    }
    break;
  }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider provider(data, size);
  std::vector<Read> reads(provider.ConsumeIntegralInRange<size_t>(0, 32));
  for (Read& kind : reads) kind = provider.ConsumeEnum<Read>();
  // A buffer of its own, exactly as long as the bytes, so that any read
  // past them is caught.
  const std::vector<uint8_t> bytes = provider.ConsumeRemainingBytes<uint8_t>();

  base::PickleIterator iter(bytes);
  std::vector<std::pair<Read, Field>> fields;
  bool failed = false;
  for (Read kind : reads) {
    Field field;
    const bool ok = ReadField(&iter, kind, bytes, &field);
    // A failed read ends the iterator: nothing reads after it.
    FUZZ_CHECK(!(failed && ok));
    if (!ok) {
      failed = true;
      FUZZ_CHECK(iter.ReachedEnd());
      continue;
    }
    fields.emplace_back(kind, std::move(field));
  }

  // What was read, written again, reads back the same and nothing more.
  base::Pickle pickle;
  for (const auto& [kind, field] : fields) WriteField(&pickle, kind, field);
  FUZZ_CHECK(pickle.size() % 4 == 0);
  const std::vector<uint8_t> written(pickle.data(),
                                     pickle.data() + pickle.size());
  base::PickleIterator again(written);
  for (const auto& [kind, field] : fields) {
    Field reread;
    FUZZ_CHECK(ReadField(&again, kind, written, &reread));
    FUZZ_CHECK(reread == field);
  }
  FUZZ_CHECK(again.ReachedEnd());
  return 0;
}
