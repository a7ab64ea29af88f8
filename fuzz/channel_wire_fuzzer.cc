// The channel's wire from a hostile peer: arbitrary frames, each with its
// bytes and driver handles, arrive on one end of an established node link
// (a broker and its client in this process, with one portal pair between
// them). Every frame is answered with one result, the message accepted or
// refused, and once the nodes are closed no driver object is left open:
// whatever handles a frame brought went into an object or back to the
// driver.
//
// Input (through FuzzedDataProvider), per frame until the input runs out
// (at most kMaxFrames): the receiving end, the number of handles and for
// each its kind, the frame's length, then its bytes.
#include <cstddef>
#include <cstdint>
#include <vector>

#include <fuzzer/FuzzedDataProvider.h>

#include "fuzz/fuzz_check.h"
#include "fuzz/linked_nodes.h"
#include "zavik/api.h"
#include "zavik/api_object.h"
#include "zavik/driver_transport.h"
#include "zavik/node.h"
#include "zavik/node_link.h"
#include "zavik/test/test_driver.h"

namespace {

constexpr int kMaxFrames = 16;
constexpr size_t kMaxFrameSize = 1 << 16;

zavik::Node* NodeOf(zavik::Handle handle) {
  return static_cast<zavik::Node*>(zavik::ApiObject::FromHandle(handle));
}

// The transport of the link's end at the client (0) or the broker (1);
// 0 once the link is gone.
zavik::DriverHandle LinkTransport(zavik::Handle broker, zavik::Handle client,
                                  bool at_broker) {
  zavik::Ref<zavik::NodeLink> link = NodeOf(client)->GetBrokerLink();
  if (!link) return 0;
  if (at_broker) {
    link = NodeOf(broker)->GetLink(link->local_name());
    if (!link) return 0;
  }
  return link->transport()->driver_object().handle();
}

zavik::DriverHandle NewHandle(zavik::test::TestDriver& driver,
                              FuzzedDataProvider& provider) {
  const zavik::ZavikDriver* d = driver.driver();
  switch (provider.ConsumeIntegralInRange<int>(0, 3)) {
  case 0:
    return driver.CreateToken();
  case 1: {
    zavik::DriverHandle memory = 0;
    const uint64_t size = provider.ConsumeIntegralInRange<uint64_t>(1, 0x40000);
    if (d->table->AllocateSharedMemory(d, size, 0, nullptr, &memory) !=
        zavik::kResultOk) {
      return 0;
    }
    return memory;
  }
  case 2: {
    zavik::DriverHandle a = 0;
    zavik::DriverHandle b = 0;
    if (d->table->CreateTransports(d, 0, 0, 0, nullptr, &a, &b) !=
        zavik::kResultOk) {
      return 0;
    }
    driver.CloseHandle(b);
    return a;
  }
  default:
    // A number that names nothing the driver made.
    return provider.ConsumeIntegral<uint16_t>() | 0x10000;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider provider(data, size);
  zavik::test::TestDriver driver;
  const zavik::ZavikApi* api = zavik::GetZavikApi();
  {
    zavik::Handle broker = 0;
    zavik::Handle client = 0;
    zavik::Handle broker_portal = 0;
    zavik::Handle client_portal = 0;
    FUZZ_CHECK(fuzz::LinkNodes(driver, &broker, &client, &broker_portal,
                               &client_portal));
    FUZZ_CHECK(LinkTransport(broker, client, false) != 0);

    for (int frame = 0; frame < kMaxFrames && provider.remaining_bytes() > 0;
         ++frame) {
      const bool at_broker = provider.ConsumeBool();
      std::vector<zavik::DriverHandle> handles(
          provider.ConsumeIntegralInRange<size_t>(0, 4));
      for (zavik::DriverHandle& handle : handles)
        handle = NewHandle(driver, provider);
      const std::vector<uint8_t> bytes = provider.ConsumeBytes<uint8_t>(
          provider.ConsumeIntegralInRange<size_t>(0, kMaxFrameSize));
      const zavik::DriverHandle transport =
          LinkTransport(broker, client, at_broker);
      if (!transport) {
        for (zavik::DriverHandle handle : handles) driver.CloseHandle(handle);
        break;
      }
      const zavik::Result result =
          driver.Deliver(transport, bytes.data(), bytes.size(),
                         handles.empty() ? nullptr : handles.data(),
                         handles.size(), 0);
      FUZZ_CHECK(result == zavik::kResultOk ||
                 result == zavik::kResultInvalidArgument);
      driver.WaitForIdle();
    }

    for (zavik::Handle handle : {client_portal, broker_portal, client, broker})
      api->table->Close(api, handle, 0, nullptr);
    driver.WaitForIdle();
  }
  FUZZ_CHECK(driver.num_open_objects() == 0);
  return 0;
}
