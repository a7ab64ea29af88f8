// Reads a module image mapped in memory (not a file on disk): its headers
// and the identity of its debug information.
#ifndef BASE_WIN_PE_IMAGE_H_
#define BASE_WIN_PE_IMAGE_H_

#include <cstddef>
#include <cstdint>

#include "win32/types.h"

namespace base::win {

class PEImage {
 public:
  explicit PEImage(const void* module) : module_(module) {}

  // The NT headers: the base plus the 32-bit e_lfanew at offset 60 of the
  // DOS header.
  const uint8_t* GetNTHeaders() const;

  // The address of a relative address; null for 0.
  const uint8_t* RVAToAddr(uint32_t rva) const;

  // The GUID, age and file name of the first CodeView ("RSDS") record of the
  // debug directory. Each out parameter may be null. The name is not
  // necessarily NUL-terminated: its length is the bytes before the first NUL
  // within the record (all remaining bytes when there is none).
  bool GetDebugId(win32::GUID* guid, uint32_t* age, const char** pdb_filename,
                  size_t* pdb_filename_length) const;

 private:
  const void* module_;
};

}  // namespace base::win

#endif  // BASE_WIN_PE_IMAGE_H_
