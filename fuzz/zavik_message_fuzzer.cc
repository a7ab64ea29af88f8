// Node messages from another process: the bytes and driver handles of one
// transport delivery, copied, validated and dispatched as the routing core
// receives them. A message that passes validation must let its handler
// read every field, array and driver object it names without leaving the
// received bytes.
//
// The same bytes then reach both ends of an established node link (a
// broker and its client in this process), whose handlers must refuse what
// does not fit without stopping either node.
//
// Input (through FuzzedDataProvider): the number of driver handles and, for
// each, whether it is a valid object of the driver; then the message bytes.
#include <cstddef>
#include <cstdint>
#include <vector>

#include <fuzzer/FuzzedDataProvider.h>

#include "fuzz/fuzz_check.h"
#include "fuzz/linked_nodes.h"
#include "zavik/driver_transport.h"
#include "zavik/message.h"
#include "zavik/node.h"
#include "zavik/node_link.h"
#include "zavik/node_messages.h"
#include "zavik/test/test_driver.h"

namespace {

using zavik::Message;

class ReadingListener : public zavik::NodeMessageListener {
 public:
  bool DispatchMessage(Message& message) override {
    const zavik::NodeMessageInfo* info =
        zavik::FindNodeMessageInfo(message.message_id());
    if (!info) return true;
    const std::span<const uint8_t> data = message.data();
    const uint32_t block = message.params_size();
    for (const zavik::VersionMetadata& version : info->versions) {
      if (block < version.offset + version.size) break;
      for (const zavik::ParamMetadata& param : version.params) {
        const size_t at =
            message.params_offset() + version.offset + param.offset;
        FUZZ_CHECK(at + param.size <= data.size());
        uint32_t word;
        std::memcpy(&word, data.data() + at, sizeof(word));
        switch (param.type) {
        case zavik::ParamType::kArray: {
          std::span<const uint8_t> elements;
          if (word == 0) break;
          FUZZ_CHECK(
              message.GetArrayView(word, param.array_element_size, &elements));
          FUZZ_CHECK(elements.data() >= data.data());
          FUZZ_CHECK(elements.data() + elements.size() <=
                     data.data() + data.size());
          break;
        }
        case zavik::ParamType::kDriverObject:
          message.TakeDriverObject(word);
          break;
        case zavik::ParamType::kDriverObjectArray: {
          zavik::DriverObjectArrayData objects;
          std::memcpy(&objects, data.data() + at, sizeof(objects));
          message.TakeDriverObjects(objects);
          break;
        }
        default:
          break;
        }
      }
    }
    return true;
  }
};

// A broker and a client joined by in-memory transports, with one portal
// pair between them; built once.
struct LinkedNodes {
  LinkedNodes() {
    fuzz::LinkNodes(driver, &broker, &client, &broker_portal, &client_portal);
  }
  zavik::Node* node(zavik::Handle handle) {
    return static_cast<zavik::Node*>(zavik::ApiObject::FromHandle(handle));
  }
  // The transports of the two ends of the link, while it stands.
  std::vector<zavik::DriverHandle> LinkTransports() {
    std::vector<zavik::DriverHandle> transports;
    zavik::Node* c = node(client);
    if (zavik::Ref<zavik::NodeLink> link = c->GetBrokerLink()) {
      transports.push_back(link->transport()->driver_object().handle());
      if (zavik::Ref<zavik::NodeLink> back =
              node(broker)->GetLink(link->local_name())) {
        transports.push_back(back->transport()->driver_object().handle());
      }
    }
    return transports;
  }

  zavik::test::TestDriver driver;
  zavik::Handle broker = 0;
  zavik::Handle client = 0;
  zavik::Handle broker_portal = 0;
  zavik::Handle client_portal = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static zavik::test::TestDriver* driver = new zavik::test::TestDriver();
  FuzzedDataProvider provider(data, size);

  std::vector<zavik::DriverHandle> handles(
      provider.ConsumeIntegralInRange<size_t>(0, 6));
  for (zavik::DriverHandle& handle : handles) {
    handle = provider.ConsumeBool() ? driver->CreateToken()
                                    : provider.ConsumeIntegral<uint16_t>();
  }
  // Exactly as long as the bytes, so that any read past them is caught.
  const std::vector<uint8_t> bytes = provider.ConsumeRemainingBytes<uint8_t>();

  const zavik::DriverHandle transport_handle = driver->CreateToken();
  zavik::Ref<zavik::DriverTransport> transport = zavik::DriverTransport::Create(
      zavik::DriverObjectHolder(driver->driver(), transport_handle));
  auto listener = zavik::MakeRefCounted<ReadingListener>();
  const zavik::RawMessage raw{bytes.data(), bytes.size(),
                              handles.empty() ? nullptr : handles.data(),
                              handles.size()};
  listener->OnTransportMessage(raw, *transport, 0);
  transport.reset();
  // Every handle went either into an object or back to the driver.
  FUZZ_CHECK(driver->num_open_objects() == 0);

  static LinkedNodes* nodes = new LinkedNodes();
  for (zavik::DriverHandle link_transport : nodes->LinkTransports()) {
    nodes->driver.Deliver(link_transport, bytes.data(), bytes.size(), nullptr,
                          0, 0);
  }
  nodes->driver.WaitForIdle();
  return 0;
}
