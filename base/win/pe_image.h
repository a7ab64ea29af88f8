// Reads a module image mapped in memory (not a file on disk): its headers
// and the identity of its debug information. The image's bytes come from a
// file, so every offset and size read from them is checked against the
// image's size: a malformed image has no headers and no debug identity.
#ifndef BASE_WIN_PE_IMAGE_H_
#define BASE_WIN_PE_IMAGE_H_

#include <cstddef>
#include <cstdint>

#include "win32/types.h"

namespace base::win {

class PEImage {
 public:
  // |module| points at |size| readable bytes of the mapped image.
  PEImage(const void* module, size_t size) : module_(module), size_(size) {}

  // The NT headers: the base plus the 32-bit e_lfanew at offset 60 of the
  // DOS header. Null unless the signature, the file header and the optional
  // header (of the size the file header gives) lie wholly inside the image.
  const uint8_t* GetNTHeaders() const;

  // SizeOfImage of the optional header; 0 when the headers are not inside
  // the image or too short to hold it.
  uint32_t GetSizeOfImage() const;

  // The address of a relative address; null for 0 or an address outside
  // the image.
  const uint8_t* RVAToAddr(uint32_t rva) const;

  // The GUID, age and file name of the first CodeView ("RSDS") record of the
  // debug directory. Each out parameter may be null. The name is not
  // necessarily NUL-terminated: its length is the bytes before the first NUL
  // within the record (all remaining bytes when there is none). False when
  // there is no such record, or the directory or the record does not lie
  // inside the image.
  bool GetDebugId(win32::GUID* guid, uint32_t* age, const char** pdb_filename,
                  size_t* pdb_filename_length) const;

 private:
  // The address of |bytes| bytes at |offset| from the base, or null when
  // they do not lie wholly inside the image.
  const uint8_t* RangeAt(uint64_t offset, uint64_t bytes) const;

  const void* module_;
  size_t size_;
};

}  // namespace base::win

#endif  // BASE_WIN_PE_IMAGE_H_
