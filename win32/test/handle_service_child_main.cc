// A child process for the handle-service tests. Usage:
//   win32_handle_service_child <channel handle> [no-service]
// The channel handle is inherited. Unless told otherwise the child starts
// its handle service, then answers "ready" and serves requests, one packet
// each, a command word and eight-byte handle values:
//   use <values...>   claims each value and uses it: sets an event, writes
//                     "child" at the start of a section, writes "child" to
//                     a file; answers "done" or "failed"
//   claim <value>     answers "yes" when the value could be claimed
//   open <value>      answers "yes" when the value is an open handle
// The process ends with 0 when the channel closes.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "win32/kernel32/file_api.h"
#include "win32/kernel32/file_mapping.h"
#include "win32/kernel32/handle_channel.h"
#include "win32/kernel32/handle_service.h"
#include "win32/kernel32/handles.h"
#include "win32/kernel32/synch.h"

namespace {

using namespace win32;

std::vector<HANDLE> Values(const std::vector<uint8_t>& data, size_t from) {
  std::vector<HANDLE> values;
  for (size_t at = from; at + 8 <= data.size(); at += 8) {
    uint64_t value;
    std::memcpy(&value, data.data() + at, 8);
    values.push_back(reinterpret_cast<HANDLE>(static_cast<uintptr_t>(value)));
  }
  return values;
}

bool Use(HANDLE handle) {
  if (SetEvent(handle)) return true;
  if (void* view = MapViewOfFile(handle, FILE_MAP_ALL_ACCESS, 0, 0, 0)) {
    std::memcpy(view, "child", 6);
    UnmapViewOfFile(view);
    return true;
  }
  DWORD written = 0;
  return WriteFile(handle, "child", 5, &written, nullptr) && written == 5;
}

std::string Answer(const std::vector<uint8_t>& data) {
  const std::string text(data.begin(), data.end());
  if (text.rfind("use", 0) == 0) {
    bool ok = true;
    for (HANDLE h : Values(data, 3)) {
      ok = ClaimPlacedHandle(h) && Use(h) && ok;
      CloseHandle(h);
    }
    return ok ? "done" : "failed";
  }
  if (text.rfind("claim", 0) == 0) {
    const std::vector<HANDLE> values = Values(data, 5);
    if (values.size() != 1 || !ClaimPlacedHandle(values[0])) return "no";
    CloseHandle(values[0]);
    return "yes";
  }
  if (text.rfind("open", 0) == 0) {
    const std::vector<HANDLE> values = Values(data, 4);
    DWORD flags = 0;
    return values.size() == 1 && GetHandleInformation(values[0], &flags) ? "yes"
                                                                         : "no";
  }
  return "unknown";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  const HANDLE channel = reinterpret_cast<HANDLE>(
      static_cast<uintptr_t>(std::strtoull(argv[1], nullptr, 10)));
  const bool service = argc < 3 || std::string(argv[2]) != "no-service";
  if (service && !StartHandleService()) return 3;
  if (!HandleChannelSend(channel, "ready", 5, nullptr, 0)) return 4;
  for (;;) {
    std::vector<uint8_t> data;
    std::vector<HANDLE> handles;
    const HandleChannelResult result =
        HandleChannelReceive(channel, &data, &handles);
    for (HANDLE h : handles) CloseHandle(h);
    if (result == HandleChannelResult::kClosed) return 0;
    if (result != HandleChannelResult::kMessage) return 5;
    const std::string reply = Answer(data);
    if (!HandleChannelSend(channel, reply.data(), reply.size(), nullptr, 0)) {
      return 6;
    }
  }
}
