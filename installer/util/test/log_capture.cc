/*
 * Captures log lines by installing a handler for the life of a LogCapture. The lines go into
 * process-wide storage guarded by one mutex, because a handler is a plain function with no object
 * to hold them.
 */
#include "installer/util/test/log_capture.h"

#include <mutex>

namespace installer::test {

namespace {

std::mutex& Lock() {
  static std::mutex lock;
  return lock;
}

std::vector<std::string>& Lines() {
  static std::vector<std::string> lines;
  return lines;
}

bool Keep(int, const char*, int, size_t, const std::string& line) {
  std::lock_guard<std::mutex> guard(Lock());
  Lines().push_back(line);
  return true;
}

}  // namespace

// Each capture starts empty. Captures must end in the reverse order of their creation, because
// each one restores the handler it replaced.
LogCapture::LogCapture() : previous_(logging::GetLogMessageHandler()) {
  {
    std::lock_guard<std::mutex> guard(Lock());
    Lines().clear();
  }
  logging::SetLogMessageHandler(&Keep);
}

LogCapture::~LogCapture() { logging::SetLogMessageHandler(previous_); }

std::vector<std::string> LogCapture::lines() const {
  std::lock_guard<std::mutex> guard(Lock());
  return Lines();
}

bool LogCapture::Contains(std::string_view text) const {
  return Count(text) > 0;
}

int LogCapture::Count(std::string_view text) const {
  int count = 0;
  for (const std::string& line : lines()) {
    if (line.find(text) != std::string::npos) ++count;
  }
  return count;
}

}  // namespace installer::test
