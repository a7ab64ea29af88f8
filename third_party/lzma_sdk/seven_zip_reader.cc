#include "third_party/lzma_sdk/seven_zip_reader.h"

#include <utility>

namespace seven_zip {

struct SevenZipReader::State {
  base::File archive;
};

// static
std::unique_ptr<SevenZipReader> SevenZipReader::Create(base::File file,
                                                       Delegate& delegate) {
  (void)file;
  delegate.OnOpenError(SevenZipResult::kUnsupported);
  return nullptr;
}

SevenZipReader::SevenZipReader(std::unique_ptr<State> state, Delegate& delegate)
    : state_(std::move(state)), delegate_(delegate) {}

SevenZipReader::~SevenZipReader() = default;

void SevenZipReader::Extract() {
  while (ExtractEntry()) {
  }
}

bool SevenZipReader::ExtractEntry() { return false; }

// static
bool SevenZipReader::IsHeaderEncrypted(base::File& archive,
                                       base::File& temp_file) {
  (void)archive;
  (void)temp_file;
  return false;
}

}  // namespace seven_zip
