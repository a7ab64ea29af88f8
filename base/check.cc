#include "base/check.h"

#include <unistd.h>

namespace base::internal {

CheckFailure::CheckFailure(const char* file, int line, const char* text)
    : file_(file), line_(line) {
  stream_ << text;
}

CheckFailure::~CheckFailure() {
  std::ostringstream line;
  line << "[FATAL:" << file_ << "(" << line_ << ")] " << stream_.str()
       << "\n";
  const std::string text = line.str();
  (void)!write(STDERR_FILENO, text.data(), text.size());
  ImmediateCrash();
}

}  // namespace base::internal
