// The report the handler writes for one crash: the crashed process's id and
// the user streams of the embedding program, each under its stream type.
//
// Layout, little-endian: "QCRR", format version (u32, 1), process id (u32),
// stream count (u32), then per stream its type (u32), its size (u32) and
// its bytes.
#ifndef DEPS_CRASHPAD_HANDLER_REPORT_FILE_H_
#define DEPS_CRASHPAD_HANDLER_REPORT_FILE_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace crashpad {

struct ReportStream {
  uint32_t type = 0;
  std::string data;
};

struct Report {
  uint32_t process_id = 0;
  std::vector<ReportStream> streams;
};

std::string SerializeReport(const Report& report);
// False for anything that is not one whole report (a wrong header, a
// stream that runs past the end, bytes left over).
bool ParseReport(std::string_view bytes, Report* report);

}  // namespace crashpad

#endif  // DEPS_CRASHPAD_HANDLER_REPORT_FILE_H_
