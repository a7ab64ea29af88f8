/*
 * Checks the byte and handle encodings of SharedBuffer, TransmissiblePlatformHandle,
 * PortalAndBuffer and Transport, and when routing-core portals close. Portal closure is observed
 * through the peers of portals given away, which the fixture keeps and queries. Transport tests
 * drive OnChannelMessage, Close and OnChannelDestroyed directly on a FakeChannel-backed transport.
 * They record the handler's calls and the teardown callback through globals that the fixture
 * points at its own vectors for each test.
 */
#include <array>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/memory/writable_shared_memory_region.h"
#include "win32/kernel32/handles.h"
#include "win32/kernel32/process_api.h"
#include "win32/kernel32/synch.h"
#include "win32/shell32/command_line_to_argv.h"
#include "win32/test/machine_access.h"
#include "zavik/driver/driver_object_kinds.h"
#include "zavik/test/test_driver.h"

namespace zavik::driver {
namespace {

// Reads in native byte order, mirroring the driver's Put32 and Put64.
uint32_t At32(const std::vector<uint8_t>& d, size_t at) {
  uint32_t v;
  std::memcpy(&v, d.data() + at, 4);
  return v;
}
uint64_t At64(const std::vector<uint8_t>& d, size_t at) {
  uint64_t v;
  std::memcpy(&v, d.data() + at, 8);
  return v;
}

// Converts a new writable region into its platform form, which carries the writable mode that the
// test reads back as 1.
Ref<SharedBuffer> NewBuffer(size_t size) {
  return zavik::MakeRefCounted<SharedBuffer>(
      base::WritableSharedMemoryRegion::TakeHandleForSerialization(
          base::WritableSharedMemoryRegion::Create(size)));
}

PlatformHandle NewEvent() {
  return PlatformHandle(base::win::ScopedHandle(
      win32::CreateEventW(nullptr, win32::TRUE, win32::FALSE, nullptr)));
}

TEST(SharedBufferTest, SerializesItsRegionOnceAndNotAfterClose) {
  Ref<SharedBuffer> buffer = NewBuffer(8192);
  ASSERT_TRUE(buffer->region().IsValid());
  const uint64_t high = buffer->region().GetGUID().GetHighForSerialization();
  const uint64_t low = buffer->region().GetGUID().GetLowForSerialization();
  size_t bytes = 0, count = 0;
  ASSERT_TRUE(buffer->GetSerializedDimensions(nullptr, &bytes, &count));
  ASSERT_EQ(bytes, 32u);
  ASSERT_EQ(count, 1u);
  // Filling with 0xAA would reveal any header byte that Serialize skipped.
  std::vector<uint8_t> data(bytes, 0xAA);
  std::vector<PlatformHandle> handles(count);
  ASSERT_TRUE(buffer->Serialize(nullptr, data, handles));
  EXPECT_EQ(At32(data, 0), 32u);
  EXPECT_EQ(At32(data, 4), 8192u);
  EXPECT_EQ(At32(data, 8), 1u);  // writable
  EXPECT_EQ(At32(data, 12), 0u);
  EXPECT_EQ(At64(data, 16), low);
  EXPECT_EQ(At64(data, 24), high);
  EXPECT_TRUE(handles[0].is_valid());
  // The handle went with the first serialization.
  EXPECT_FALSE(buffer->Serialize(nullptr, data, handles));

  Ref<SharedBuffer> closed = NewBuffer(4096);
  // Close replaces the region with an empty one, so Serialize's validity check fails.
  closed->Close();
  EXPECT_FALSE(closed->Serialize(nullptr, data, handles));
}

TEST(TransmissiblePlatformHandleTest, SerializesEightAndItsHandle) {
  auto object = zavik::MakeRefCounted<TransmissiblePlatformHandle>(NewEvent());
  const win32::HANDLE value = object->handle().value();
  std::vector<uint8_t> data(8);
  std::vector<PlatformHandle> handles(1);
  ASSERT_TRUE(object->Serialize(nullptr, data, handles));
  EXPECT_EQ(At64(data, 0), 8u);
  EXPECT_EQ(handles[0].value(), value);
  EXPECT_FALSE(object->handle().is_valid());
}

TEST(PortalAndBufferTest, SerializesHeaderThenBufferAndOnlyOnce) {
  // The arguments are mode 2, unit size 64, a holder with no portal, a null mapping, position 128
  // and length 512, which are the header values checked below.
  auto object = zavik::MakeRefCounted<PortalAndBuffer>(
      2, 64, std::make_shared<RoutingHandleHolder>(), NewBuffer(4096),
      Ref<SharedBufferMapping>(), 128, 512);
  EXPECT_TRUE(object->IsSerializable());
  size_t bytes = 0, count = 0;
  ASSERT_TRUE(object->GetSerializedDimensions(nullptr, &bytes, &count));
  ASSERT_EQ(bytes, 24u + 32u);
  ASSERT_EQ(count, 1u);
  std::vector<uint8_t> data(bytes);
  std::vector<PlatformHandle> handles(count);
  ASSERT_TRUE(object->Serialize(nullptr, data, handles));
  const uint32_t header[6] = {24, 2, 64, 0, 128, 512};
  for (size_t i = 0; i < 6; ++i) EXPECT_EQ(At32(data, 4 * i), header[i]) << i;
  // At offset 24 the nested SharedBuffer header begins: its own size 32, then the 4096-byte region
  // size.
  EXPECT_EQ(At32(data, 24), 32u);  // the buffer's own header follows
  EXPECT_EQ(At32(data, 28), 4096u);
  EXPECT_TRUE(handles[0].is_valid());

  // After one successful send, the dimensions-to-serialize path is closed for good.
  EXPECT_FALSE(object->IsSerializable());
  EXPECT_FALSE(object->Serialize(nullptr, data, handles));
  object->Close();
}

// Routing-core portals whose peers show when the driver objects let them
// go.
class RoutingHandlesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Each test gets a fresh node on the test driver; TearDown closes the watched peers first,
    // then the node.
    ASSERT_EQ(
        api_->table->CreateNode(api_, driver_.driver(), 0, nullptr, &node_),
        kResultOk);
  }
  void TearDown() override {
    for (Handle h : watched_) api_->table->Close(api_, h, 0, nullptr);
    api_->table->Close(api_, node_, 0, nullptr);
  }
  // A portal to give away; its peer is watched.
  Handle NewPortal() {
    Handle mine = 0, peer = 0;
    // |mine| is handed to the object under test, and |peer| is kept to watch for the close.
    EXPECT_EQ(api_->table->OpenPortals(api_, node_, 0, nullptr, &mine, &peer),
              kResultOk);
    watched_.push_back(peer);
    return mine;
  }
  size_t ClosedPeers() {
    size_t closed = 0;
    for (Handle h : watched_) {
      PortalStatus status = {sizeof(status)};
      EXPECT_EQ(api_->table->QueryPortalStatus(api_, h, 0, nullptr, &status),
                kResultOk);
      // A peer counts once its status shows kPortalStatusPeerClosed.
      if (status.flags & kPortalStatusPeerClosed) ++closed;
    }
    return closed;
  }

  test::TestDriver driver_;
  const ZavikApi* api_ = GetZavikApi();
  Handle node_ = 0;
  std::vector<Handle> watched_;
};

TEST_F(RoutingHandlesTest, BundleClosesItsSevenHandlesWhenDestroyed) {
  std::array<uint64_t, 7> portals;
  for (uint64_t& p : portals) p = NewPortal();
  auto bundle = zavik::MakeRefCounted<HandleBundle>(42, portals);
  // Close is empty for a bundle, so no peer closes until the last reference goes.
  bundle->Close();  // closes nothing
  EXPECT_EQ(ClosedPeers(), 0u);
  bundle.reset();
  EXPECT_EQ(ClosedPeers(), 7u);
}

TEST_F(RoutingHandlesTest, PortalAndBufferClosesItsPortalWithTheLastHolder) {
  auto holder = std::make_shared<RoutingHandleHolder>(NewPortal());
  auto object = zavik::MakeRefCounted<PortalAndBuffer>(
      0, 1, holder, NewBuffer(4096), Ref<SharedBufferMapping>(), 0, 0);
  // Close drops only the object's share of the holder; the test's |holder| still owns it.
  object->Close();
  EXPECT_EQ(ClosedPeers(), 0u);  // another holder keeps the portal
  holder.reset();
  EXPECT_EQ(ClosedPeers(), 1u);
}

// What the transport's activity handler was called with.
struct Activity {
  uint64_t listener;
  std::string data;
  size_t handles;
  uint32_t flags;
  bool has_options;
};
// RecordActivity and RecordTeardown write through these; the fixture sets them in SetUp and clears
// them in TearDown.
std::vector<Activity>* g_activity = nullptr;
Result g_answer = kResultOk;

Result RecordActivity(uint64_t listener, const void* data, size_t num_bytes,
                      const DriverHandle* handles, size_t num_handles,
                      uint32_t flags, const void* options) {
  g_activity->push_back({listener,
                         std::string(static_cast<const char*>(data), num_bytes),
                         num_handles, flags, options != nullptr});
  for (size_t i = 0; i < num_handles; ++i) {
    auto* object = reinterpret_cast<DriverObject*>(handles[i]);
    EXPECT_EQ(object->type(), DriverObject::Type::kPlatformHandle);
    // Releases the one reference that OnChannelMessage handed over with each wrapped handle.
    object->Release();
  }
  return g_answer;
}

std::vector<Transport::TeardownRecord>* g_teardowns = nullptr;
void RecordTeardown(void*, const Transport::TeardownRecord* record) {
  g_teardowns->push_back(*record);
}

class FakeChannel : public Channel {
 public:
  FakeChannel() : Channel(nullptr) {}
  // Counts shutdowns so the test can check that Close reaches the channel exactly once.
  void ShutDownImpl() override { ++shutdowns; }
  void Write(std::unique_ptr<ChannelMessage>) override {}
  int shutdowns = 0;
};

class TransportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_activity = &activity_;
    g_teardowns = &teardowns_;
    g_answer = kResultOk;
  }
  void TearDown() override {
    g_activity = nullptr;
    g_teardowns = nullptr;
  }

  static Ref<Transport> NewTransport(Transport::NodeType destination,
                                     base::Process remote,
                                     bool trusted = false) {
    // Each transport gets a fresh event as its inactive endpoint and has second trust off, which
    // is why byte 6 reads 0 below.
    return zavik::MakeRefCounted<Transport>(destination, std::move(remote),
                                            NewEvent(), trusted, false);
  }

  // A process other than this one (it ends at once; its handle stays).
  static base::Process OtherProcess() {
    std::u16string text =
        win32::QuoteArgument(win32::ToWindowsPath(ZAVIK_CHANNEL_CHILD_PATH));
    win32::STARTUPINFOW startup = {};
    startup.cb = sizeof(startup);
    win32::PROCESS_INFORMATION info = {};
    EXPECT_TRUE(win32::CreateProcessW(nullptr, text.data(), nullptr, nullptr,
                                      win32::FALSE, 0, nullptr, nullptr,
                                      &startup, &info));
    // Only the process handle is needed; the thread handle is closed at once.
    win32::CloseHandle(info.hThread);
    return base::Process(info.hProcess);
  }

  std::vector<Activity> activity_;
  std::vector<Transport::TeardownRecord> teardowns_;
};

TEST_F(TransportTest, SendsTheRemoteProcessOnlyWhereItMayGo) {
  using NodeType = Transport::NodeType;
  Ref<Transport> to_broker = NewTransport(NodeType::kBroker, base::Process());
  Ref<Transport> to_trusted =
      NewTransport(NodeType::kNonBroker, base::Process(), /*trusted=*/true);
  Ref<Transport> to_other = NewTransport(NodeType::kNonBroker, base::Process());
  struct Case {
    const char* what;
    base::Process remote;
    Transport* transmitter;
    size_t handles;
    uint8_t remote_is_current;
  };
  Case cases[] = {
      {"this process", base::Process::Current(), to_broker.get(), 1, 1},
      {"this process by id",
       base::Process::Open(base::Process::Current().Pid()), to_broker.get(), 1,
       1},
      {"no process", base::Process(), to_broker.get(), 1, 0},
      {"another, sent toward a broker", OtherProcess(), to_broker.get(), 2, 0},
      {"another, sent to a trusted peer", OtherProcess(), to_trusted.get(), 2,
       0},
      {"another, sent elsewhere", OtherProcess(), to_other.get(), 1, 0},
  };
  // Every transport is built as trusted, so byte 5 reads 1 in each case. The remote process and
  // the transmitter alone decide the handle count: the second handle appears only for another
  // process sent toward a broker or a trusted peer.
  for (Case& c : cases) {
    SCOPED_TRACE(c.what);
    Ref<Transport> transport =
        NewTransport(NodeType::kNonBroker, std::move(c.remote), true);
    size_t bytes = 0, count = 0;
    ASSERT_TRUE(
        transport->GetSerializedDimensions(c.transmitter, &bytes, &count));
    EXPECT_EQ(bytes, 8u);
    EXPECT_EQ(count, c.handles);
    std::vector<uint8_t> data(8, 0xEE);
    std::vector<PlatformHandle> handles(count);
    ASSERT_TRUE(transport->Serialize(c.transmitter, data, handles));
    EXPECT_EQ(At32(data, 0), 1u);  // non-broker destination
    EXPECT_EQ(data[4], c.remote_is_current);
    EXPECT_EQ(data[5], 1);
    EXPECT_EQ(data[6], 0);
    EXPECT_EQ(data[7], 0xEE);  // not written
    for (const PlatformHandle& h : handles) EXPECT_TRUE(h.is_valid());
  }
}

TEST_F(TransportTest, ReportsChannelActivityToItsListener) {
  auto channel = zavik::MakeRefCounted<FakeChannel>();
  Ref<Transport> transport =
      NewTransport(Transport::NodeType::kBroker, base::Process());
  transport->set_teardown(&RecordTeardown, nullptr);
  Transport* raw = transport.get();
  raw->Activate(channel, 77, &RecordActivity, nullptr);
  // The self-reference taken by Activate keeps |raw| valid after this.
  transport.reset();  // the active transport keeps itself

  struct Case {
    Result answer;
    std::vector<uint32_t> flags;  // of the calls the message causes
  } cases[] = {
      {kResultOk, {0}},
      {kResultUnimplemented, {0}},
      {kResultInvalidArgument, {0, kTransportActivityError}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.answer);
    activity_.clear();
    g_answer = c.answer;
    std::vector<PlatformHandle> handles;
    handles.push_back(NewEvent());
    handles.push_back(NewEvent());
    // The companion is null, but the handler still receives options.
    raw->OnChannelMessage("hi", 2, std::move(handles), nullptr);
    ASSERT_EQ(activity_.size(), c.flags.size());
    for (size_t i = 0; i < c.flags.size(); ++i) {
      EXPECT_EQ(activity_[i].listener, 77u);
      EXPECT_EQ(activity_[i].flags, c.flags[i]);
    }
    EXPECT_EQ(activity_[0].data, "hi");
    EXPECT_EQ(activity_[0].handles, 2u);
    EXPECT_TRUE(activity_[0].has_options);
  }

  raw->Close();
  EXPECT_EQ(channel->shutdowns, 1);
  activity_.clear();
  // No teardown yet, because the self-reference from Activate still holds the transport.
  EXPECT_TRUE(teardowns_.empty());
  raw->OnChannelDestroyed();  // drops the transport's hold on itself
  ASSERT_EQ(activity_.size(), 1u);
  EXPECT_EQ(activity_[0].flags, kTransportActivityDeactivated);
  // Dropping the self-reference released the last reference, so the destructor ran and sent its
  // fixed {24, 0, 1} record.
  ASSERT_EQ(teardowns_.size(), 1u);
  EXPECT_EQ(teardowns_[0].size, 24u);
  EXPECT_EQ(teardowns_[0].reserved, 0u);
  EXPECT_EQ(teardowns_[0].kind, 1u);
}

}  // namespace
}  // namespace zavik::driver
