// Keeps the log lines written while it lives, so a test can look for the
// one an operation should write.
#ifndef INSTALLER_UTIL_TEST_LOG_CAPTURE_H_
#define INSTALLER_UTIL_TEST_LOG_CAPTURE_H_

#include <string>
#include <string_view>
#include <vector>

#include "base/logging.h"

namespace installer::test {

class LogCapture {
 public:
  LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;
  ~LogCapture();

  // Every line so far, the header included.
  std::vector<std::string> lines() const;
  // Whether a line holds |text|.
  bool Contains(std::string_view text) const;
  // How many lines hold |text|.
  int Count(std::string_view text) const;

 private:
  logging::LogMessageHandlerFunction previous_;
};

}  // namespace installer::test

#endif  // INSTALLER_UTIL_TEST_LOG_CAPTURE_H_
