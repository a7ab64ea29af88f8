/*
 * Keeps the memory and start calls that a parent hands a suspended child, within fixed bounds, and
 * turns them into bytes and back. Allocate lays out zeroed blocks at rising child addresses, Write
 * fills them, and Queue adds calls whose arguments ArgumentFits checks against the blocks through
 * Locate. Decode repeats every check on what it reads, so a record from any writer meets the same
 * rules as one built by these methods.
 */
#include "win32/machine/start_record.h"

#include <cstring>

#include "win32/errors.h"

namespace win32::start_record {

namespace {

// Compared byte for byte with the first four bytes of every encoded record; Decode refuses
// anything else.
constexpr char kMagic[4] = {'Q', 'S', 'R', '1'};
// Blocks start on the platform's allocation granularity, as they would in
// the child.
constexpr uintptr_t kGranularity = 64 * 1024;

size_t MemoryOf(const Record& record) {
  size_t total = 0;
  for (const Block& block : record.blocks) total += block.bytes.size();
  return total;
}

bool FitsDword(uint64_t value) { return value <= UINT32_MAX; }

// Whether |function|'s argument is one it can take in |record|.
bool ArgumentFits(const Record& record, StartFunction function,
                  uint64_t argument) {
  // Sleep and ExitProcess take a number that must fit 32 bits. DeleteFileW takes an address that
  // must fall inside a block at an even offset, so the path is read in whole 2-byte units.
  switch (function) {
  case StartFunction::kSleep:
  case StartFunction::kExitProcess:
    return FitsDword(argument);
  case StartFunction::kDeleteFileW: {
    size_t block;
    size_t offset;
    return Locate(record, argument, &block, &offset) && offset % 2 == 0;
  }
  }
  // Reached for a value that is none of the three functions.
  return false;
}

// Whether a wide string starting at |offset| ends inside |bytes|.
bool TerminatedWideString(const std::string& bytes, size_t offset) {
  // Steps in 2-byte units from |offset|, so a zero pair counts only when aligned with the string;
  // with 5 bytes and offset 0 it checks the pairs at 0 and 2 and ignores the odd last byte.
  for (size_t at = offset; at + 1 < bytes.size(); at += 2) {
    if (bytes[at] == 0 && bytes[at + 1] == 0) return true;
  }
  return false;
}

void Put32(std::string* out, uint32_t value) {
  out->append(reinterpret_cast<const char*>(&value), sizeof(value));
}
void Put64(std::string* out, uint64_t value) {
  out->append(reinterpret_cast<const char*>(&value), sizeof(value));
}

class Reader {
 public:
  explicit Reader(std::string_view bytes) : rest_(bytes) {}
  bool Get32(uint32_t* value) { return Get(value, sizeof(*value)); }
  bool Get64(uint64_t* value) { return Get(value, sizeof(*value)); }
  bool GetBytes(size_t size, std::string* out) {
    if (rest_.size() < size) return false;
    out->assign(rest_.substr(0, size));
    rest_.remove_prefix(size);
    return true;
  }
  bool done() const { return rest_.empty(); }

 private:
  bool Get(void* value, size_t size) {
    if (rest_.size() < size) return false;
    memcpy(value, rest_.data(), size);
    rest_.remove_prefix(size);
    return true;
  }
  std::string_view rest_;
};

}  // namespace

uintptr_t Record::Allocate(size_t size, DWORD* error) {
  if (size == 0) {
    *error = ERROR_INVALID_PARAMETER;
    return 0;
  }
  // Subtracting from kMaxMemory instead of adding avoids overflow, since the total never exceeds
  // kMaxMemory.
  if (blocks.size() >= kMaxBlocks || size > kMaxMemory - MemoryOf(*this)) {
    *error = ERROR_NOT_ENOUGH_MEMORY;
    return 0;
  }
  uintptr_t address = kFirstChildAddress;
  if (!blocks.empty()) {
    const Block& last = blocks.back();
    // Rounds the end of the last block up to 64 KiB: a first 16-byte block at kFirstChildAddress
    // puts the next at kFirstChildAddress + 0x10000. Addresses therefore rise, which Decode
    // requires.
    address = (last.address + last.bytes.size() + kGranularity - 1) &
              ~(kGranularity - 1);
  }
  blocks.push_back(Block{address, std::string(size, '\0')});
  return address;
}

bool Record::Write(uintptr_t address, const void* data, size_t size) {
  size_t index;
  size_t offset;
  if (!Locate(*this, address, &index, &offset)) return false;
  std::string& bytes = blocks[index].bytes;
  // Locate guarantees offset < size, so the subtraction cannot wrap; a zero-length write inside a
  // block succeeds and copies nothing.
  if (size > bytes.size() - offset) return false;
  if (size) memcpy(bytes.data() + offset, data, size);
  return true;
}

bool Record::Queue(StartFunction function, uint64_t argument, DWORD* error) {
  if (calls.size() >= kMaxCalls) {
    *error = ERROR_NOT_ENOUGH_MEMORY;
    return false;
  }
  if (!ArgumentFits(*this, function, argument)) {
    *error = ERROR_INVALID_PARAMETER;
    return false;
  }
  calls.push_back(Call{function, argument});
  return true;
}

bool Locate(const Record& record, uint64_t address, size_t* block,
            size_t* offset) {
  for (size_t i = 0; i < record.blocks.size(); ++i) {
    const Block& candidate = record.blocks[i];
    // Compares the distance from the block start rather than address + size, which could overflow.
    if (address >= candidate.address &&
        address - candidate.address < candidate.bytes.size()) {
      *block = i;
      *offset = static_cast<size_t>(address - candidate.address);
      return true;
    }
  }
  return false;
}

std::string Encode(const Record& record) {
  std::string out(kMagic, sizeof(kMagic));
  Put32(&out, static_cast<uint32_t>(record.blocks.size()));
  for (const Block& block : record.blocks) {
    Put64(&out, block.address);
    Put32(&out, static_cast<uint32_t>(block.bytes.size()));
    out += block.bytes;
  }
  Put32(&out, static_cast<uint32_t>(record.calls.size()));
  for (const Call& call : record.calls) {
    Put32(&out, static_cast<uint32_t>(call.function));
    Put64(&out, call.argument);
  }
  return out;
}

bool Decode(std::string_view bytes, Record* record) {
  *record = Record();
  Reader reader(bytes);
  std::string magic;
  if (!reader.GetBytes(sizeof(kMagic), &magic) ||
      magic != std::string_view(kMagic, sizeof(kMagic))) {
    return false;
  }
  uint32_t count;
  if (!reader.Get32(&count) || count > kMaxBlocks) return false;
  size_t memory = 0;
  for (uint32_t i = 0; i < count; ++i) {
    Block block;
    uint64_t address;
    uint32_t size;
    if (!reader.Get64(&address) || !reader.Get32(&size) || size == 0 ||
        size > kMaxMemory - memory || !reader.GetBytes(size, &block.bytes)) {
      return false;
    }
    // Blocks never overlap: each starts past the one before.
    if (!record->blocks.empty()) {
      const Block& last = record->blocks.back();
      if (address < last.address + last.bytes.size()) return false;
    }
    if (address > UINTPTR_MAX - size) return false;
    block.address = static_cast<uintptr_t>(address);
    memory += size;
    record->blocks.push_back(std::move(block));
  }
  if (!reader.Get32(&count) || count > kMaxCalls) return false;
  for (uint32_t i = 0; i < count; ++i) {
    uint32_t function;
    Call call;
    if (!reader.Get32(&function) || !reader.Get64(&call.argument)) {
      return false;
    }
    // The known functions are the contiguous values 1 to 3.
    if (function < static_cast<uint32_t>(StartFunction::kSleep) ||
        function > static_cast<uint32_t>(StartFunction::kExitProcess)) {
      return false;
    }
    call.function = static_cast<StartFunction>(function);
    if (!ArgumentFits(*record, call.function, call.argument)) return false;
    if (call.function == StartFunction::kDeleteFileW) {
      size_t block;
      size_t offset;
      // ArgumentFits has just found this address in a block, so Locate succeeds here.
      Locate(*record, call.argument, &block, &offset);
      if (!TerminatedWideString(record->blocks[block].bytes, offset)) {
        return false;
      }
    }
    record->calls.push_back(call);
  }
  // Trailing bytes make the record invalid. On any false return, *record may already hold the
  // blocks and calls read before the failure.
  return reader.done();
}

}  // namespace win32::start_record
