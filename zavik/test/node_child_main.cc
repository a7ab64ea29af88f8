// A non-broker node in a process of its own, for the tests that connect
// nodes across processes.
//
//   zavik_node_child <socket descriptor> [referred]
//
// It connects to its broker over the inherited socket with one initial
// portal (with "referred", the socket leads to a non-broker that refers it
// to that one's broker, and the portal's peer is on the referring node),
// and then follows the commands that arrive on that portal:
//   "take" (with one portal)  keeps the portal as its route; parcels that
//                             arrive on the route come back as "echo:" and
//                             the text
//   "drive <n>"               sends "ping <i>" on the route n times, waits
//                             for each echo, then answers "driven <n>"
//   "close"                   closes the route and answers "closed"
//   "watch"                   waits until the route's peer is closed, then
//                             answers "peer closed"
//   "exit"                    ends the process
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "zavik/api.h"
#include "zavik/test/portal_util.h"
#include "zavik/test/test_driver.h"

namespace {

using zavik::Handle;
using zavik::kResultOk;
using zavik::kResultUnavailable;
using namespace zavik::test;

int Fail(const char* what) {
  std::fprintf(stderr, "node child: %s\n", what);
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2 && !(argc == 3 && std::string(argv[2]) == "referred")) {
    return Fail("usage");
  }
  const uint32_t flags = argc == 3 ? /*inherit broker=*/2 : /*to broker=*/1;
  const int fd = std::atoi(argv[1]);
  const zavik::ZavikApi* api = zavik::GetZavikApi();
  TestDriver driver(TestDriver::Options{.socket_transports = true});
  Handle node = 0;
  if (api->table->CreateNode(api, driver.driver(), 0, nullptr, &node) !=
      kResultOk) {
    return Fail("node");
  }
  Handle control = 0;
  if (api->table->ConnectNode(api, node, driver.AdoptSocketTransport(fd), 1,
                              flags, nullptr, &control) != kResultOk) {
    return Fail("connect");
  }
  Handle route = 0;
  for (;;) {
    std::string command;
    std::vector<Handle> handles;
    zavik::Result result = GetString(control, &command, &handles);
    if (result == kResultUnavailable && route) {
      std::string text;
      if (GetString(route, &text) == kResultOk) {
        PutString(route, "echo:" + text);
      }
    }
    if (result == kResultUnavailable) {
      std::this_thread::sleep_for(std::chrono::microseconds(100));
      continue;
    }
    if (result != kResultOk) return Fail("control portal closed");
    if (command == "take" && handles.size() == 1) {
      route = handles[0];
    } else if (command.rfind("drive ", 0) == 0) {
      const int n = std::atoi(command.c_str() + 6);
      for (int i = 0; i < n; ++i) {
        const std::string ping = "ping " + std::to_string(i);
        if (PutString(route, ping) != kResultOk) return Fail("ping");
        std::string echo;
        if (WaitAndGetString(route, &echo) != kResultOk ||
            echo != "echo:" + ping) {
          return Fail("echo");
        }
      }
      PutString(control, command.replace(0, 5, "driven"));
    } else if (command == "close") {
      CloseHandle(route);
      route = 0;
      PutString(control, "closed");
    } else if (command == "watch") {
      if (!WaitUntil([&] {
            return PortalStatusFlags(route) & zavik::kPortalStatusPeerClosed;
          })) {
        return Fail("watch");
      }
      PutString(control, "peer closed");
    } else if (command == "exit") {
      break;
    } else {
      return Fail("unknown command");
    }
  }
  if (route) CloseHandle(route);
  CloseHandle(control);
  CloseHandle(node);
  return 0;
}
