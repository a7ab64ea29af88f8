/*
 * Keeps a file's version resource as a block appended to the host file, followed by a 32-bit size
 * and an 8-byte marker. `ReadTrailer` finds that block, and `BlockOfFile` checks its root length
 * before `GetFileVersionInfoSizeW` or `GetFileVersionInfoW` return it. `VerQueryValueW` walks a
 * backslash path through nested nodes with `ParseNode` and `FindChild`. `BuildVersionBlock` writes
 * the same node layout with `AppendNode`, and `StampFileVersion` replaces any existing trailer
 * with a new one.
 */
#include "win32/version/version_resource.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include "win32/user32/char_case.h"
#include "win32/errors.h"
#include "win32/machine/fault_injection.h"
#include "win32/kernel32/last_error.h"
#include "win32/machine/path_mapping.h"

namespace win32 {

namespace {

// The marker ending every stamped file; the block sits just before the size that precedes it.
constexpr char kMagic[8] = {'V', 'E', 'R', 'B', 'L', 'O', 'C', 'K'};
// 4 bytes of size plus 8 of marker: 12 bytes.
constexpr size_t kTrailerBytes = sizeof(uint32_t) + sizeof(kMagic);
// Larger sizes in a trailer are treated as no block.
constexpr DWORD kMaxBlockBytes = 1 << 20;
// Length, value length and type, 16 bits each.
constexpr size_t kNodeHeaderBytes = 6;

// Rounds up to a multiple of 4: 13 gives 16, 16 stays 16.
size_t Align4(size_t offset) { return (offset + 3) & ~size_t{3}; }

// Reads the block's bytes from the end of a host file; false when there is
// none.
bool ReadTrailer(const std::string& host, std::vector<uint8_t>* block) {
  int fd = open(host.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    SetLastErrorFromErrno();
    return false;
  }
  bool ok = false;
  struct stat st;
  uint8_t tail[kTrailerBytes];
  // The file must hold at least the 12 trailer bytes, and the marker must sit at offset 4 of its
  // last 12.
  if (fstat(fd, &st) == 0 && st.st_size >= static_cast<off_t>(kTrailerBytes) &&
      pread(fd, tail, sizeof(tail), st.st_size - kTrailerBytes) ==
          static_cast<ssize_t>(sizeof(tail)) &&
      std::memcmp(tail + 4, kMagic, sizeof(kMagic)) == 0) {
    uint32_t size;
    std::memcpy(&size, tail, 4);
    // The block must be nonempty, at most 1 MiB, and fit before the trailer; a 1000-byte file with
    // size 200 has its block in bytes 788 to 987.
    if (size > 0 && size <= kMaxBlockBytes &&
        static_cast<off_t>(size + kTrailerBytes) <= st.st_size) {
      block->resize(size);
      ok = pread(fd, block->data(), size,
                 st.st_size - kTrailerBytes - size) ==
           static_cast<ssize_t>(size);
    }
  }
  close(fd);
  // Every failure after opening, including a file with no trailer, reports
  // `ERROR_RESOURCE_TYPE_NOT_FOUND`.
  if (!ok) SetLastError(ERROR_RESOURCE_TYPE_NOT_FOUND);
  return ok;
}

bool BlockOfFile(LPCWSTR path, std::vector<uint8_t>* block) {
  if (!path) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return false;
  }
  // A nonzero result from `fault::Check` fails the call with that error.
  if (DWORD error = fault::Check("GetFileVersionInfoW", path)) {
    SetLastError(error);
    return false;
  }
  std::string host;
  if (!ToHostPath(path, &host) || !ReadTrailer(host, block)) return false;
  // The block is read as it is: VerQueryValueW bounds every read by the
  // root's length, so that length must lie within what the file holds.
  uint16_t root = 0;
  if (block->size() >= sizeof(root)) {
    std::memcpy(&root, block->data(), sizeof(root));
  }
  // A block shorter than 2 bytes leaves `root` at 0 and is rejected here.
  if (root < kNodeHeaderBytes || root > block->size()) {
    SetLastError(ERROR_RESOURCE_TYPE_NOT_FOUND);
    return false;
  }
  return true;
}

// One node of the block: header, key, value and children, all within
// [begin, begin + length).
struct Node {
  // `begin` and `length` give the node's own span, including its children.
  const uint8_t* begin;
  size_t length;
  uint16_t value_length;
  uint16_t type;
  // What |value_length| comes to in bytes.
  size_t value_bytes;
  std::u16string key;
  const uint8_t* value;
  // Where children start, never past the node's end; when it equals the end, the node has none.
  const uint8_t* children;
};

// Reads the 6-byte header, then the null-ended key, then the 4-aligned value, all within the
// node's length. Example: key "AB" ends at 12 bytes; a text value of length 3 spans bytes 12 to
// 17; children start at 20.
bool ParseNode(const uint8_t* begin, const uint8_t* limit, Node* node) {
  if (limit - begin < static_cast<ptrdiff_t>(kNodeHeaderBytes)) return false;
  uint16_t header[3];
  std::memcpy(header, begin, kNodeHeaderBytes);
  node->begin = begin;
  node->length = header[0];
  node->value_length = header[1];
  node->type = header[2];
  if (node->length < kNodeHeaderBytes ||
      node->length > static_cast<size_t>(limit - begin)) {
    return false;
  }
  const uint8_t* end = begin + node->length;
  const uint8_t* p = begin + kNodeHeaderBytes;
  node->key.clear();
  while (true) {
    if (end - p < 2) return false;
    char16_t c;
    std::memcpy(&c, p, 2);
    p += 2;
    if (c == 0) break;
    node->key.push_back(c);
  }
  // Alignment is counted from the node's start, not from the address.
  p = begin + Align4(p - begin);
  // Text values count characters, binary ones bytes.
  const size_t value_bytes =
      node->type == 1 ? size_t{node->value_length} * 2 : node->value_length;
  // Alignment can move `p` past `end`, so that case is checked before the subtraction.
  if (p > end || value_bytes > static_cast<size_t>(end - p)) return false;
  node->value = p;
  node->value_bytes = value_bytes;
  node->children =
      begin + std::min<size_t>(Align4(p + value_bytes - begin), node->length);
  return true;
}

// Scans siblings in order; a malformed sibling ends the search with false, even if a later one
// would match.
bool FindChild(const Node& parent, std::u16string_view key, Node* child) {
  const uint8_t* end = parent.begin + parent.length;
  const uint8_t* p = parent.children;
  while (p < end) {
    Node node;
    if (!ParseNode(p, end, &node)) return false;
    if (EqualsIgnoreCase(node.key, key)) {
      *child = node;
      return true;
    }
    // The next sibling starts at the next 4-aligned offset from the parent's start.
    p = parent.begin + Align4(p + node.length - parent.begin);
  }
  return false;
}

void Append16(std::vector<uint8_t>* out, uint16_t value) {
  out->push_back(static_cast<uint8_t>(value));
  out->push_back(static_cast<uint8_t>(value >> 8));
}

// Pads relative to the vector's start; because every node then begins at a multiple of 4, this
// matches readers aligning from each node's start.
void Pad4(std::vector<uint8_t>* out) {
  while (out->size() % 4) out->push_back(0);
}

// Appends a node; |children| are already built nodes.
void AppendNode(std::vector<uint8_t>* out, std::u16string_view key,
                uint16_t type, const void* value, uint16_t value_length,
                size_t value_bytes, const std::vector<uint8_t>& children) {
  Pad4(out);
  const size_t start = out->size();
  // The total length is known only after the key, value and children are appended.
  Append16(out, 0);  // length, patched below
  Append16(out, value_length);
  Append16(out, type);
  for (char16_t c : key) Append16(out, c);
  Append16(out, 0);
  Pad4(out);
  const auto* bytes = static_cast<const uint8_t*>(value);
  out->insert(out->end(), bytes, bytes + value_bytes);
  if (!children.empty()) {
    Pad4(out);
    out->insert(out->end(), children.begin(), children.end());
  }
  // The length covers the padding and children too.
  const size_t length = out->size() - start;
  (*out)[start] = static_cast<uint8_t>(length);
  (*out)[start + 1] = static_cast<uint8_t>(length >> 8);
}

// Packs `v[0]`,`v[1]` and `v[2]`,`v[3]` into 32 bits each: {1,2,3,4} gives 0x00010002 and
// 0x00030004.
DWORD High(const uint16_t v[4]) { return (DWORD{v[0]} << 16) | v[1]; }
DWORD Low(const uint16_t v[4]) { return (DWORD{v[2]} << 16) | v[3]; }

}  // namespace

DWORD GetFileVersionInfoSizeW(LPCWSTR path, DWORD* handle) {
  if (handle) *handle = 0;
  std::vector<uint8_t> block;
  if (!BlockOfFile(path, &block)) return 0;
  return static_cast<DWORD>(block.size());
}

BOOL GetFileVersionInfoW(LPCWSTR path, DWORD, DWORD size, void* data) {
  std::vector<uint8_t> block;
  if (!data || !BlockOfFile(path, &block)) return FALSE;
  // A buffer smaller than the block receives only its first `size` bytes.
  std::memcpy(data, block.data(), std::min<size_t>(size, block.size()));
  return TRUE;
}

// Empty path segments are skipped, so "\" or an empty path names the root itself.
BOOL VerQueryValueW(const void* block, LPCWSTR sub_block, void** buffer,
                    UINT* length) {
  if (!block || !sub_block || !buffer || !length) return FALSE;
  const auto* begin = static_cast<const uint8_t*>(block);
  uint16_t total;
  std::memcpy(&total, begin, 2);
  Node node;
  if (!ParseNode(begin, begin + total, &node)) return FALSE;
  std::u16string_view path(sub_block);
  size_t start = 0;
  size_t depth = 0;
  bool in_string_table = false;
  while (start < path.size()) {
    size_t slash = path.find(u'\\', start);
    if (slash == std::u16string_view::npos) slash = path.size();
    if (slash > start) {
      const std::u16string_view key = path.substr(start, slash - start);
      if (!FindChild(node, key, &node)) return FALSE;
      // Whether the first segment is "StringFileInfo" decides, with depth 3, that the value is a
      // string.
      if (depth++ == 0) {
        in_string_table = EqualsIgnoreCase(key, u"StringFileInfo");
      }
    }
    start = slash + 1;
  }
  // A string's length counts characters whatever its entry's type says (a
  // binary entry counts bytes); every other value's counts bytes.
  const size_t reported = in_string_table && depth == 3
                              ? node.value_bytes / sizeof(char16_t)
                              : node.value_bytes;
  // Nodes with no value, such as tables, are not returned.
  if (reported == 0) return FALSE;
  // The path named the root, so its value must be a whole `VS_FIXEDFILEINFO` with its signature.
  if (node.begin == begin) {
    // The root's value is the fixed information.
    VS_FIXEDFILEINFO fixed;
    if (node.value_bytes != sizeof(fixed)) return FALSE;
    std::memcpy(&fixed, node.value, sizeof(fixed));
    if (fixed.dwSignature != VS_FFI_SIGNATURE) return FALSE;
  }
  *buffer = const_cast<uint8_t*>(node.value);
  *length = static_cast<UINT>(reported);
  return TRUE;
}

std::vector<uint8_t> BuildVersionBlock(const VersionStamp& stamp) {
  // Eight lowercase hex digits: the language, then the code page; 0x0409 with 0x04B0 gives
  // "040904b0".
  char16_t table_key[9];
  const char16_t* hex = u"0123456789abcdef";
  const uint32_t pair = (uint32_t{stamp.language} << 16) | stamp.code_page;
  for (int i = 0; i < 8; ++i) table_key[i] = hex[(pair >> (28 - 4 * i)) & 0xF];
  table_key[8] = 0;

  std::vector<uint8_t> strings;
  for (const auto& [name, value] : stamp.strings) {
    std::u16string text = value;
    text.push_back(0);
    // Each string is stored with its null; the length counts characters, including the null, and
    // the bytes are twice that.
    AppendNode(&strings, name, 1, text.data(),
               static_cast<uint16_t>(text.size()), text.size() * 2, {});
  }
  std::vector<uint8_t> table;
  // The table and StringFileInfo nodes carry no value, only children.
  AppendNode(&table, table_key, 1, nullptr, 0, 0, strings);
  std::vector<uint8_t> string_info;
  AppendNode(&string_info, u"StringFileInfo", 1, nullptr, 0, 0, table);

  const uint16_t translation[2] = {stamp.language, stamp.code_page};
  std::vector<uint8_t> var;
  // A binary value of two 16-bit numbers: 4 bytes, counted in bytes.
  AppendNode(&var, u"Translation", 0, translation, 4, 4, {});
  std::vector<uint8_t> var_info;
  AppendNode(&var_info, u"VarFileInfo", 1, nullptr, 0, 0, var);

  std::vector<uint8_t> children = string_info;
  // VarFileInfo must start at a 4-aligned offset after StringFileInfo, as `FindChild` expects.
  Pad4(&children);
  children.insert(children.end(), var_info.begin(), var_info.end());

  VS_FIXEDFILEINFO fixed = {};
  fixed.dwSignature = VS_FFI_SIGNATURE;
  fixed.dwStrucVersion = 0x00010000;
  fixed.dwFileVersionMS = High(stamp.file_version);
  fixed.dwFileVersionLS = Low(stamp.file_version);
  fixed.dwProductVersionMS = High(stamp.product_version);
  fixed.dwProductVersionLS = Low(stamp.product_version);
  fixed.dwFileFlagsMask = 0x3F;
  fixed.dwFileOS = 0x40004;  // VOS_NT_WINDOWS32
  fixed.dwFileType = 1;      // VFT_APP
  std::vector<uint8_t> block;
  // The root's value is the fixed information that `VerQueryValueW` checks for size and signature.
  AppendNode(&block, u"VS_VERSION_INFO", 0, &fixed, sizeof(fixed),
             sizeof(fixed), children);
  return block;
}

bool StampFileVersion(std::u16string_view path, const VersionStamp& stamp) {
  std::string host;
  if (!ToHostPath(path, &host)) return false;
  int fd = open(host.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) {
    SetLastErrorFromErrno();
    return false;
  }
  // Drop an old trailer first.
  std::vector<uint8_t> old_block;
  struct stat st;
  bool ok = fstat(fd, &st) == 0;
  // Without an old trailer, `ReadTrailer` fails and the file is left whole; the new trailer is
  // appended after it.
  if (ok && ReadTrailer(host, &old_block)) {
    // Cuts off the old block and its 12 trailer bytes: with a 1000-byte file and a 200-byte block,
    // 788 bytes remain.
    ok = ftruncate(fd, st.st_size - static_cast<off_t>(old_block.size() +
                                                       kTrailerBytes)) == 0;
  }
  std::vector<uint8_t> trailer = BuildVersionBlock(stamp);
  const uint32_t size = static_cast<uint32_t>(trailer.size());
  // The size is written in host byte order, just as `ReadTrailer` copies it back.
  trailer.insert(trailer.end(), reinterpret_cast<const uint8_t*>(&size),
                 reinterpret_cast<const uint8_t*>(&size) + 4);
  trailer.insert(trailer.end(), kMagic, kMagic + sizeof(kMagic));
  // Measured after any truncation, so the trailer lands at the new end.
  off_t end = ok ? lseek(fd, 0, SEEK_END) : -1;
  ok = end >= 0 && pwrite(fd, trailer.data(), trailer.size(), end) ==
                       static_cast<ssize_t>(trailer.size());
  if (!ok) SetLastErrorFromErrno();
  close(fd);
  return ok;
}

}  // namespace win32
