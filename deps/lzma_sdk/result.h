// The result codes of the 7z archive database and folder decoder.
#ifndef DEPS_LZMA_SDK_RESULT_H_
#define DEPS_LZMA_SDK_RESULT_H_

namespace lzma_sdk {

enum Result : int {
  kOk = 0,
  // Damaged data: a coder stream or a header that does not decode.
  kErrorData = 1,
  kErrorMemory = 2,
  kErrorCrc = 3,
  // A method, a coder layout or a header feature this decoder lacks.
  kErrorUnsupported = 4,
  // A caller's argument does not fit the archive (a wrong output size).
  kErrorParam = 5,
  // A stream ended before the data it should hold.
  kErrorInputEof = 6,
  kErrorOutputEof = 7,
  kErrorRead = 8,
  kErrorWrite = 9,
  // The header's structure contradicts itself.
  kErrorArchive = 16,
  // No 7z signature.
  kErrorNoArchive = 17,
};

}  // namespace lzma_sdk

#endif  // DEPS_LZMA_SDK_RESULT_H_
