/*
 * Parses a 64-bit PE image in memory through RangeAt, which yields a pointer only when an offset
 * and length lie within size_. GetNTHeaders checks e_lfanew and the whole optional header,
 * GetSizeOfImage and GetDebugId build on it, and GetDebugId walks the debug directory for the
 * first RSDS CodeView record. Fields are read with memcpy, as offsets from the file need not be
 * aligned.
 */
#include "base/win/pe_image.h"

#include <cstring>

namespace base::win {

namespace {

// Offsets within the headers of a 64-bit image.
constexpr size_t kLfanewOffset = 60;
constexpr size_t kFileHeaderOffset = 4;  // after the "PE\0\0" signature
// SizeOfOptionalHeader sits 16 bytes into the 20-byte file header, after which the optional header
// starts.
constexpr size_t kSizeOfOptionalHeaderOffset = kFileHeaderOffset + 16;
constexpr size_t kOptionalHeaderOffset = kFileHeaderOffset + 20;
constexpr size_t kSizeOfImageOffset = kOptionalHeaderOffset + 56;
constexpr size_t kNumberOfRvaAndSizesOffset = kOptionalHeaderOffset + 108;
// Data directory entries are 8 bytes each, RVA then size.
constexpr size_t kDataDirectoryOffset = kOptionalHeaderOffset + 112;
constexpr uint32_t kDebugDirectoryIndex = 6;
// The debug entry ends this far into the optional header.
constexpr uint32_t kMinimumOptionalHeaderSize = 168;

// IMAGE_DEBUG_DIRECTORY: 28 bytes; Type at 12, SizeOfData at 16,
// AddressOfRawData at 20.
constexpr size_t kDebugEntrySize = 28;
constexpr uint32_t kDebugTypeCodeView = 2;
constexpr size_t kCodeViewHeaderSize = 24;  // signature, GUID, age
constexpr size_t kMinimumCodeViewSize = 28;

template <typename T>
T Read(const uint8_t* p) {
  T value;
  std::memcpy(&value, p, sizeof(value));
  return value;
}

}  // namespace

const uint8_t* PEImage::RangeAt(uint64_t offset, uint64_t bytes) const {
  // Both operands are below 2^33 wherever they come from, so the sum does
  // not wrap.
  if (offset > size_ || bytes > size_ - offset) return nullptr;
  return static_cast<const uint8_t*>(module_) + offset;
}

const uint8_t* PEImage::GetNTHeaders() const {
  const uint8_t* lfanew = RangeAt(kLfanewOffset, sizeof(int32_t));
  if (!lfanew) return nullptr;
  const int32_t offset = Read<int32_t>(lfanew);
  // A negative value would turn into a huge offset once cast.
  if (offset < 0) return nullptr;
  // Signature and file header first, enough to read SizeOfOptionalHeader, then the optional header
  // of that size.
  const uint8_t* nt =
      RangeAt(static_cast<uint64_t>(offset), kOptionalHeaderOffset);
  if (!nt) return nullptr;
  const uint16_t optional_size =
      Read<uint16_t>(nt + kSizeOfOptionalHeaderOffset);
  if (!RangeAt(static_cast<uint64_t>(offset),
               uint64_t{kOptionalHeaderOffset} + optional_size)) {
    return nullptr;
  }
  return nt;
}

uint32_t PEImage::GetSizeOfImage() const {
  const uint8_t* nt = GetNTHeaders();
  if (!nt) return 0;
  const uint16_t optional_size =
      Read<uint16_t>(nt + kSizeOfOptionalHeaderOffset);
  // SizeOfImage sits 56 bytes into the optional header, so at least 60 bytes are needed.
  if (optional_size < kSizeOfImageOffset - kOptionalHeaderOffset + 4) return 0;
  return Read<uint32_t>(nt + kSizeOfImageOffset);
}

const uint8_t* PEImage::RVAToAddr(uint32_t rva) const {
  // 0 is how directories mark an absent address.
  if (rva == 0) return nullptr;
  return RangeAt(rva, 1);
}

bool PEImage::GetDebugId(win32::GUID* guid, uint32_t* age,
                         const char** pdb_filename,
                         size_t* pdb_filename_length) const {
  // GetNTHeaders vouches for the whole optional header, which the size
  // check below makes long enough for the debug directory's entry.
  const uint8_t* nt = GetNTHeaders();
  if (!nt) return false;
  const uint16_t optional_size =
      Read<uint16_t>(nt + kSizeOfOptionalHeaderOffset);
  if (optional_size < kMinimumOptionalHeaderSize) return false;
  const uint32_t rva_count = Read<uint32_t>(nt + kNumberOfRvaAndSizesOffset);
  // Index 6 exists only when the table has at least 7 entries.
  if (rva_count <= kDebugDirectoryIndex) return false;
  const uint8_t* directory =
      nt + kDataDirectoryOffset + 8 * kDebugDirectoryIndex;
  const uint32_t debug_rva = Read<uint32_t>(directory);
  const uint32_t debug_size = Read<uint32_t>(directory + 4);
  if (debug_rva == 0) return false;
  // The whole directory must fit, including bytes past the last full entry.
  const uint8_t* entries = RangeAt(debug_rva, debug_size);
  if (!entries) return false;

  // Trailing bytes short of a 28-byte entry are ignored.
  for (size_t i = 0; i < debug_size / kDebugEntrySize; ++i) {
    const uint8_t* entry = entries + i * kDebugEntrySize;
    const uint32_t type = Read<uint32_t>(entry + 12);
    const uint32_t size = Read<uint32_t>(entry + 16);
    const uint32_t record_rva = Read<uint32_t>(entry + 20);
    if (type != kDebugTypeCodeView || size < kMinimumCodeViewSize ||
        record_rva == 0) {
      continue;
    }
    const uint8_t* record = RangeAt(record_rva, size);
    // Other CodeView formats, such as NB10, are skipped.
    if (!record || std::memcmp(record, "RSDS", 4) != 0) continue;
    if (guid) std::memcpy(guid, record + 4, sizeof(*guid));
    if (age) *age = Read<uint32_t>(record + 20);
    const auto* name =
        reinterpret_cast<const char*>(record + kCodeViewHeaderSize);
    // size >= 28 leaves at least 4 name bytes, and the range check above keeps strnlen inside the
    // image.
    const size_t available = size - kCodeViewHeaderSize;
    if (pdb_filename) *pdb_filename = name;
    if (pdb_filename_length) *pdb_filename_length = strnlen(name, available);
    return true;
  }
  return false;
}

}  // namespace base::win
