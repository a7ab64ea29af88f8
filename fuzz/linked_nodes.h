// A broker and a client node joined by in-memory transports, for the
// targets that feed a node link.
#ifndef FUZZ_LINKED_NODES_H_
#define FUZZ_LINKED_NODES_H_

#include "zavik/api.h"
#include "zavik/test/test_driver.h"

namespace fuzz {

// Makes a broker and a client on |driver| and connects them, with one
// portal pair between them; false when either node could not be made.
inline bool LinkNodes(zavik::test::TestDriver& driver, zavik::Handle* broker,
                      zavik::Handle* client, zavik::Handle* broker_portal,
                      zavik::Handle* client_portal) {
  const zavik::ZavikApi* api = zavik::GetZavikApi();
  if (api->table->CreateNode(api, driver.driver(), zavik::kCreateNodeAsBroker,
                             nullptr, broker) != zavik::kResultOk ||
      api->table->CreateNode(api, driver.driver(), 0, nullptr, client) !=
          zavik::kResultOk) {
    return false;
  }
  zavik::DriverHandle a = 0;
  zavik::DriverHandle b = 0;
  driver.driver()->table->CreateTransports(driver.driver(), 0, 0, 0, nullptr,
                                           &a, &b);
  api->table->ConnectNode(api, *broker, a, 1, 0, nullptr, broker_portal);
  api->table->ConnectNode(api, *client, b, 1, 1, nullptr, client_portal);
  driver.WaitForIdle();
  return true;
}

}  // namespace fuzz

#endif  // FUZZ_LINKED_NODES_H_
