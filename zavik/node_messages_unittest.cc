#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "zavik/driver_transport.h"
#include "zavik/node_messages.h"
#include "zavik/test/test_driver.h"

namespace zavik {
namespace {

// Records what reaches it.
class RecordingListener : public NodeMessageListener {
 public:
  bool DispatchMessage(Message& message) override {
    ids.push_back(message.message_id());
    return NodeMessageListener::DispatchMessage(message);
  }
  bool OnRouteClosure(Message& message) override {
    closures.push_back(message.params<msg::RouteClosure>());
    return true;
  }
  bool OnBrokerConnect(Message& message) override {
    const auto params = message.params<msg::BrokerConnect>();
    features.push_back(Features::Deserialize(message, params.features));
    return true;
  }
  std::vector<uint8_t> ids;
  std::vector<msg::RouteClosure> closures;
  std::vector<Features> features;
};

class NodeMessageTest : public ::testing::Test {
 protected:
  NodeMessageTest()
      : transport_(DriverTransport::Create(
            DriverObjectHolder(driver_.driver(), driver_.CreateToken()))) {}

  // Receives the bytes as a transport delivers them.
  bool Receive(const std::vector<uint8_t>& bytes,
               std::vector<DriverHandle> handles = {}) {
    return Receive(*listener_, bytes, std::move(handles));
  }
  bool Receive(NodeMessageListener& listener, const std::vector<uint8_t>& bytes,
               std::vector<DriverHandle> handles = {}) {
    RawMessage raw{bytes.data(), bytes.size(), handles.data(), handles.size()};
    return listener.OnTransportMessage(raw, *transport_, 0);
  }
  static std::vector<uint8_t> Bytes(const Message& message) {
    return {message.data().begin(), message.data().end()};
  }

  test::TestDriver driver_;
  Ref<DriverTransport> transport_;
  Ref<RecordingListener> listener_ = MakeRefCounted<RecordingListener>();
};

// Every message as its sender builds it: the block size of its layout, and,
// with every array, enumerated value and driver object field filled, taken
// back whole by the receiver's validation.
TEST_F(NodeMessageTest, EveryMessageRoundTrips) {
  for (const NodeMessageInfo& info : AllNodeMessageInfos()) {
    SCOPED_TRACE(info.name);
    std::unique_ptr<Message> message = NewNodeMessage(info.id);
    ASSERT_TRUE(message);
    EXPECT_EQ(message->message_id(), info.id);
    EXPECT_EQ(message->params_size(), info.block_size);
    EXPECT_EQ(message->data().size(), 24 + info.block_size);

    // Arrays and objects are appended first; the fields naming them are
    // patched into the bytes that travel.
    std::vector<std::pair<size_t, std::vector<uint8_t>>> patches;
    auto patch = [&](size_t at, const void* value, size_t size) {
      const auto* p = static_cast<const uint8_t*>(value);
      patches.push_back({at, std::vector<uint8_t>(p, p + size)});
    };
    size_t num_objects = 0;
    for (const VersionMetadata& version : info.versions) {
      for (const ParamMetadata& param : version.params) {
        const size_t at = 24 + version.offset + param.offset;
        switch (param.type) {
        case ParamType::kArray: {
          const uint32_t offset =
              message->AllocateGenericArray(param.array_element_size, 2);
          patch(at, &offset, 4);
          break;
        }
        case ParamType::kDriverObject: {
          const uint32_t index = message->AppendDriverObject(
              DriverObjectHolder(driver_.driver(), driver_.CreateBlob("o")));
          patch(at, &index, 4);
          ++num_objects;
          break;
        }
        case ParamType::kDriverObjectArray: {
          DriverObjectHolder objects[2] = {
              {driver_.driver(), driver_.CreateBlob("p")},
              {driver_.driver(), driver_.CreateBlob("q")}};
          const DriverObjectArrayData data =
              message->AppendDriverObjects(objects);
          patch(at, &data, sizeof(data));
          num_objects += 2;
          break;
        }
        case ParamType::kEnum:
          patch(at, &param.max_value, param.size);
          break;
        case ParamType::kData:
          break;
        }
      }
    }
    ASSERT_TRUE(message->Serialize(*transport_));
    std::vector<uint8_t> bytes = Bytes(*message);
    for (const auto& [at, value] : patches) {
      std::memcpy(bytes.data() + at, value.data(), value.size());
    }
    std::vector<DriverHandle> handles(message->transmissible_handles().begin(),
                                      message->transmissible_handles().end());
    EXPECT_EQ(handles.size(), num_objects);

    Message received;
    RawMessage raw{bytes.data(), bytes.size(), handles.data(), handles.size()};
    ASSERT_TRUE(received.Deserialize(raw, *transport_, info.versions));
    EXPECT_EQ(received.message_id(), info.id);
    EXPECT_EQ(received.params_size(), info.block_size);
    ASSERT_EQ(received.num_driver_objects(), num_objects);
    for (uint32_t i = 0; i < num_objects; ++i) {
      DriverObjectHolder object = received.TakeDriverObject(i);
      EXPECT_TRUE(driver_.BlobPayload(object.handle()).has_value());
    }
  }
  EXPECT_EQ(AllNodeMessageInfos().size(), 28u);
  EXPECT_EQ(driver_.num_open_objects(), 1u);  // Only the transport.
}

TEST_F(NodeMessageTest, HeaderForms) {
  Message message(msg::kRouterFlush, 16);
  std::vector<uint8_t> bytes = Bytes(message);
  Message exact;
  RawMessage raw{bytes.data(), 24, nullptr, 0};
  EXPECT_TRUE(exact.DeserializeUnknownType(raw, *transport_));

  // A later header version may be longer; the block then starts after it.
  std::vector<uint8_t> longer(8, 0);
  bytes.insert(bytes.begin() + 24, longer.begin(), longer.end());
  bytes[0] = 32;
  bytes[1] = 1;
  Message later;
  raw = {bytes.data(), bytes.size(), nullptr, 0};
  ASSERT_TRUE(later.Deserialize(
      raw, *transport_, FindNodeMessageInfo(msg::kRouterFlush)->versions));
  EXPECT_EQ(later.params_offset(), 32u);
  EXPECT_EQ(later.params_size(), 16u);
}

TEST_F(NodeMessageTest, ArrayAllocation) {
  Message message(msg::kRelayRequest, 40);
  ASSERT_EQ(message.data().size(), 64u);
  EXPECT_EQ(message.AllocateGenericArray(1, 0), 0u);
  EXPECT_EQ(message.data().size(), 64u);
  EXPECT_EQ(message.AllocateGenericArray(1, 5), 64u);
  EXPECT_EQ(message.data().size(), 80u);

  // A byte array appended with its contents has the same layout, padding
  // zeroed; an empty one is no array.
  Message copied(msg::kRelayRequest, 40);
  const uint8_t five[] = {1, 2, 3, 4, 5};
  EXPECT_EQ(copied.AppendByteArray({}), 0u);
  ASSERT_EQ(copied.AppendByteArray(five), 64u);
  std::memcpy(message.MutableArrayBytes(64).data(), five, sizeof(five));
  ASSERT_EQ(copied.data().size(), 80u);
  EXPECT_TRUE(std::equal(copied.data().begin(), copied.data().end(),
                         message.data().begin()));
  EXPECT_EQ(copied.AppendByteArray(five), 80u);

  // An array left for its caller to fill has the same layout once filled,
  // with zeroed padding, however much room is kept behind it; shortened, it
  // is the array of its first bytes.
  for (bool zero_fill : {false, true}) {
    Message filled(msg::kRelayRequest, 40);
    EXPECT_EQ(filled.AllocateByteArray(0, zero_fill, 64), 0u);
    ASSERT_EQ(filled.AllocateByteArray(300, zero_fill, 4096), 64u);
    ASSERT_EQ(filled.data().size(), 64u + 8 + 304);
    std::span<uint8_t> bytes = filled.MutableArrayBytes(64);
    ASSERT_EQ(bytes.size(), 304u);
    for (size_t i = 300; i < 304; ++i) EXPECT_EQ(bytes[i], 0) << i;
    if (zero_fill) {
      EXPECT_TRUE(std::all_of(bytes.begin(), bytes.end(),
                              [](uint8_t b) { return b == 0; }));
    }
    std::fill(bytes.begin(), bytes.end(), 0xEE);
    std::memcpy(bytes.data(), five, sizeof(five));
    filled.TruncateLastByteArray(64, sizeof(five));
    ASSERT_EQ(filled.data().size(), 80u);
    EXPECT_TRUE(std::equal(filled.data().begin(), filled.data().end(),
                           message.data().begin()));
    // Later arrays follow it as usual.
    EXPECT_EQ(filled.AllocateGenericArray(8, 1), 80u);
  }
}

TEST_F(NodeMessageTest, OlderVersionsAndUnknownIds) {
  // A broker greeting without its version-1 fields has no features.
  auto message = NewNodeMessage<msg::BrokerConnect>();
  msg::BrokerConnect params = message->params<msg::BrokerConnect>();
  params.buffer = msg::kNoDriverObject;
  message->set_params(params);
  std::vector<uint8_t> bytes = Bytes(*message);
  const uint32_t v0 = 56;
  std::memcpy(bytes.data() + 24, &v0, 4);
  EXPECT_TRUE(Receive(bytes));
  ASSERT_EQ(listener_->features.size(), 1u);
  EXPECT_EQ(listener_->features[0], Features());
  const uint32_t too_short = 48;
  std::memcpy(bytes.data() + 24, &too_short, 4);
  EXPECT_FALSE(Receive(bytes));

  // Features travel in version 1.
  params.features = Features(1).Serialize(*message);
  message->set_params(params);
  EXPECT_TRUE(Receive(Bytes(*message)));
  EXPECT_EQ(listener_->features.back(), Features(1));

  // A block longer than known is read as far as known.
  auto closure = NewNodeMessage<msg::RouteClosure>();
  closure->set_params(msg::RouteClosure{{}, 5, 9});
  bytes = Bytes(*closure);
  bytes.resize(bytes.size() + 8, 0xEE);
  const uint32_t longer = 32;
  std::memcpy(bytes.data() + 24, &longer, 4);
  EXPECT_TRUE(Receive(bytes));
  ASSERT_EQ(listener_->closures.size(), 1u);
  EXPECT_EQ(listener_->closures[0].sublink, 5u);
  EXPECT_EQ(listener_->closures[0].sequence_length, 9u);

  // Unknown ids are accepted and dropped; known ones without a handler
  // are refused by the default handler.
  for (uint8_t id : {8, 9, 15, 24, 37, 63, 68, 255}) {
    Message unknown(id, 8);
    EXPECT_TRUE(Receive(Bytes(unknown))) << int{id};
  }
  auto flush = NewNodeMessage<msg::RouterFlush>();
  EXPECT_FALSE(Receive(Bytes(*flush)));
}

// Damaged messages: every one refused, none read out of bounds.
TEST_F(NodeMessageTest, DamagedMessagesAreRefused) {
  auto put32 = [](std::vector<uint8_t>& b, size_t at, uint32_t v) {
    if (b.size() < at + 4) b.resize(at + 4);
    std::memcpy(b.data() + at, &v, 4);
  };
  auto parcel = [&] {
    auto m = NewNodeMessage<msg::ParcelDelivery>();
    auto p = m->params<msg::ParcelDelivery>();
    p.parcel_data = m->AllocateArray<uint8_t>(5);  // At 96; 16 bytes.
    m->set_params(p);
    return Bytes(*m);
  };
  auto introduction = [&] {
    auto m = NewNodeMessage<msg::Introduction>();
    auto p = m->params<msg::Introduction>();
    p.transport = msg::kNoDriverObject;
    p.link_buffer = msg::kNoDriverObject;
    m->set_params(p);
    return Bytes(*m);
  };
  const std::vector<uint8_t> good = parcel();
  auto valid = [&](const std::vector<uint8_t>& bytes) {
    Message message;
    RawMessage raw{bytes.data(), bytes.size(), nullptr, 0};
    const uint8_t id = bytes.size() > 2 ? bytes[2] : 0;
    return message.Deserialize(raw, *transport_,
                               FindNodeMessageInfo(id)->versions);
  };
  ASSERT_TRUE(valid(good));
  ASSERT_TRUE(valid(introduction()));

  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
  };
  std::vector<Case> cases;
  cases.push_back(
      {"23 bytes", std::vector<uint8_t>(good.begin(), good.begin() + 23)});
  {
    auto b = good;
    b[0] = 32;  // Version 0 needs a 24-byte header.
    cases.push_back({"header size 32 at version 0", b});
    b[0] = 28;
    b[1] = 1;
    cases.push_back({"header size not a multiple of 8", b});
    b[0] = 248;
    cases.push_back({"header past the end", b});
  }
  {
    auto b = good;
    b.resize(24 + 8);
    cases.push_back({"block shorter than version 0", b});
    b = good;
    put32(b, 24, 72 + 4);
    cases.push_back({"block size not a multiple of 8", b});
    b = good;
    put32(b, 24, static_cast<uint32_t>(b.size()));
    cases.push_back({"block past the end", b});
  }
  {
    auto b = good;
    put32(b, 24 + 48, static_cast<uint32_t>(b.size()));
    cases.push_back({"array offset at the end", b});
    b = good;
    put32(b, 24 + 48, static_cast<uint32_t>(b.size() - 4));
    cases.push_back({"array header past the end", b});
    b = good;
    put32(b, 96, 4);
    cases.push_back({"array smaller than its header", b});
    b = good;
    put32(b, 96, 64);
    cases.push_back({"array size past the end", b});
    b = good;
    put32(b, 100, 9);
    cases.push_back({"more elements than the array holds", b});
    b = good;
    put32(b, 24 + 52, 96);  // Five 4-byte elements in an 8-byte array.
    cases.push_back({"element count of a wider type", b});
  }
  {
    auto b = good;
    put32(b, 24 + 64, 0);
    put32(b, 24 + 68, 1);
    cases.push_back({"driver object past the count", b});
    b = good;
    put32(b, 24 + 64, 0xFFFFFFFF);
    put32(b, 24 + 68, 2);
    cases.push_back({"driver object range wrapping", b});
  }
  {
    auto b = introduction();
    b[24 + 24] = 2;
    cases.push_back({"link side 2", b});
    b = introduction();
    put32(b, 24 + 32, 0);
    cases.push_back({"driver object index equal to the count", b});
  }
  {
    auto b = good;
    put32(b, 16, static_cast<uint32_t>(b.size()));
    cases.push_back({"object table at the end", b});
    b = good;
    put32(b, 16, 96);  // The byte array: 5 elements of 8 bytes do not fit.
    cases.push_back({"object table count too large", b});
  }
  for (const Case& c : cases) {
    EXPECT_FALSE(Receive(c.bytes)) << c.name;
    if (c.bytes.size() >= 24) {
      EXPECT_FALSE(valid(c.bytes)) << c.name;
    }
  }
  EXPECT_EQ(driver_.num_open_objects(), 1u);  // Only the transport.
}

TEST_F(NodeMessageTest, HandleRangesInTheObjectTable) {
  // Two blobs of one handle each; the second entry is pointed at the first
  // entry's handle.
  auto message = NewNodeMessage<msg::ParcelDriverObjects>();
  DriverObjectHolder objects[2] = {{driver_.driver(), driver_.CreateBlob("a")},
                                   {driver_.driver(), driver_.CreateBlob("b")}};
  auto params = message->params<msg::ParcelDriverObjects>();
  params.driver_objects = message->AppendDriverObjects(objects);
  message->set_params(params);
  ASSERT_TRUE(message->Serialize(*transport_));
  std::vector<uint8_t> bytes = Bytes(*message);
  std::vector<DriverHandle> handles(message->transmissible_handles().begin(),
                                    message->transmissible_handles().end());
  ASSERT_EQ(handles.size(), 2u);
  uint32_t table;
  std::memcpy(&table, bytes.data() + 16, 4);
  uint64_t entry;
  std::memcpy(&entry, bytes.data() + table + 8 + 8, 8);
  entry &= 0xFFFF0000FFFFFFFF;  // First handle 0, as the first entry's.
  std::memcpy(bytes.data() + table + 8 + 8, &entry, 8);

  Message received;
  RawMessage raw{bytes.data(), bytes.size(), handles.data(), handles.size()};
  EXPECT_FALSE(received.DeserializeUnknownType(raw, *transport_));
  // The unclaimed handle went back to the driver.
  EXPECT_FALSE(driver_.IsOpen(handles[1]));
  EXPECT_EQ(received.num_driver_objects(), 1u);
}

// A message whose driver objects cannot all be serialized is not sent, and
// the handles of the objects that did serialize go back to the driver.
TEST_F(NodeMessageTest, UnserializableObjectsFailTransmission) {
  using Options = test::TestDriver::BlobOptions;
  struct Case {
    const char* name;
    std::vector<Options> objects;
  };
  const Case cases[] = {
      {"an object the driver refuses", {{}, {.unserializable = true}}},
      // An object table entry has 16 bits for the handle count and for the
      // first handle's index: wider values would bind handles to the wrong
      // objects on the other side.
      {"handle count beyond 16 bits", {{}, {.num_handles = 0x10000}}},
      {"first handle beyond 16 bits",
       {{.num_handles = 0xFFFF}, {.num_handles = 1}, {.num_handles = 1}}},
  };
  auto [first, second] =
      DriverTransport::CreatePair(driver_.driver(), nullptr, nullptr);
  for (const Case& c : cases) {
    auto message = NewNodeMessage<msg::ParcelDriverObjects>();
    std::vector<DriverObjectHolder> objects;
    for (const Options& options : c.objects) {
      objects.emplace_back(driver_.driver(), driver_.CreateBlob("b", options));
    }
    auto params = message->params<msg::ParcelDriverObjects>();
    params.driver_objects = message->AppendDriverObjects(objects);
    message->set_params(params);
    EXPECT_EQ(first->Transmit(*message), kResultFailedPrecondition) << c.name;
  }
  driver_.WaitForIdle();
  EXPECT_TRUE(driver_.delivery_results().empty());
  first.reset();
  second.reset();
  EXPECT_EQ(driver_.num_open_objects(), 1u);  // Only the fixture's transport.
}

}  // namespace
}  // namespace zavik
