// A process that logs as a fresh process does, for the tests of the default
// log file: it writes a WARNING line and an ERROR line without configuring
// anything, then exits with 0.
#include "base/logging.h"

int main() {
  LOG(WARNING) << "child warning line";
  LOG(ERROR) << "child error line";
  return 0;
}
