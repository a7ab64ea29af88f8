// The test driver's socket transports: frames of every size arrive whole
// and in order, large ones through the sender's ring of shared memory, and
// a peer that names bytes outside its ring breaks the transport instead of
// being read past.
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/socket.h>

#include "zavik/test/test_driver.h"

namespace zavik::test {
namespace {

// What a transport's handler was given.
struct Recorder {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::string> frames;
  std::vector<std::vector<DriverHandle>> handles;
  int errors = 0;
  bool deactivated = false;

  static Result Handle(uint64_t context, const void* data, size_t num_bytes,
                       const DriverHandle* handles, size_t num_handles,
                       uint32_t flags, const void*) {
    auto* self = reinterpret_cast<Recorder*>(context);
    std::lock_guard lock(self->mutex);
    if (flags & kTransportActivityDeactivated) {
      self->deactivated = true;
    } else if (flags & kTransportActivityError) {
      ++self->errors;
    } else {
      self->frames.emplace_back(static_cast<const char*>(data), num_bytes);
      self->handles.emplace_back(handles, handles + num_handles);
    }
    self->changed.notify_all();
    return kResultOk;
  }

  bool WaitFor(size_t num_frames, int num_errors) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, std::chrono::seconds(30), [&] {
      return frames.size() >= num_frames && errors >= num_errors;
    });
  }
};

Result Activate(TestDriver& driver, DriverHandle transport,
                Recorder& recorder) {
  return driver.driver()->table->ActivateTransport(
      driver.driver(), transport, reinterpret_cast<uint64_t>(&recorder),
      &Recorder::Handle, 0, nullptr);
}

Result Transmit(TestDriver& driver, DriverHandle transport,
                const std::string& bytes,
                std::vector<DriverHandle> handles = {}) {
  return driver.driver()->table->Transmit(
      driver.driver(), transport, bytes.data(), bytes.size(), handles.data(),
      handles.size(), 0, nullptr);
}

// Bytes that differ from frame to frame and from place to place.
std::string Frame(size_t size, size_t seed) {
  std::string bytes(size, '\0');
  for (size_t i = 0; i < size; ++i) {
    bytes[i] = static_cast<char>((i * 131 + seed * 7) % 251);
  }
  return bytes;
}

TEST(TestDriverSocketTest, FramesOfEverySizeArriveWholeAndInOrder) {
  Recorder sender;
  Recorder receiver;
  TestDriver driver;
  auto [a, b] = driver.CreateSocketTransportPair();
  ASSERT_EQ(Activate(driver, a, sender), kResultOk);
  // Around the size from which frames go through the ring, up to the
  // largest that does; then more large frames than the ring holds while the
  // receiver reads nothing, so that later ones fall back to the socket and
  // then to the writer's queue, with ring frames between them again once
  // the receiver catches up.
  std::vector<size_t> sizes = {0,       100,           65535,
                               65536,   65537,         1 << 20,
                               4 << 20, (4 << 20) + 1, (3 << 20) + 5};
  for (int i = 0; i < 12; ++i) sizes.push_back(3 << 20);
  std::vector<std::string> sent;
  for (size_t size : sizes) {
    sent.push_back(Frame(size, sent.size()));
    ASSERT_EQ(Transmit(driver, a, sent.back()), kResultOk);
  }
  ASSERT_EQ(Activate(driver, b, receiver), kResultOk);
  ASSERT_TRUE(receiver.WaitFor(sent.size(), 0));
  for (size_t size : {size_t{1} << 20, size_t{70000}, size_t{5}}) {
    sent.push_back(Frame(size, sent.size()));
    ASSERT_EQ(Transmit(driver, a, sent.back()), kResultOk);
  }
  ASSERT_TRUE(receiver.WaitFor(sent.size(), 0));
  std::lock_guard lock(receiver.mutex);
  ASSERT_EQ(receiver.frames.size(), sent.size());
  for (size_t i = 0; i < sent.size(); ++i) {
    ASSERT_EQ(receiver.frames[i].size(), sent[i].size()) << i;
    EXPECT_TRUE(receiver.frames[i] == sent[i]) << i;
  }
  EXPECT_EQ(receiver.errors, 0);
}

// A transport deactivated just before the driver goes away still hears of
// it: its user keeps it alive until then. The reader is held in a frame's
// handler until the driver is already being torn down.
TEST(TestDriverSocketTest, DeactivationIsReportedEvenAsTheDriverGoesAway) {
  struct Gate {
    std::mutex mutex;
    std::condition_variable changed;
    bool in_handler = false;
    bool open = false;
    bool deactivated = false;

    static Result Handle(uint64_t context, const void*, size_t,
                         const DriverHandle*, size_t, uint32_t flags,
                         const void*) {
      auto* self = reinterpret_cast<Gate*>(context);
      std::unique_lock lock(self->mutex);
      if (flags & kTransportActivityDeactivated) {
        self->deactivated = true;
      } else if (!(flags & kTransportActivityError)) {
        self->in_handler = true;
        self->changed.notify_all();
        self->changed.wait(lock, [self] { return self->open; });
      }
      return kResultOk;
    }
  } gate;
  Recorder sender;
  auto driver = std::make_unique<TestDriver>();
  auto [a, b] = driver->CreateSocketTransportPair();
  ASSERT_EQ(Activate(*driver, a, sender), kResultOk);
  ASSERT_EQ(driver->driver()->table->ActivateTransport(
                driver->driver(), b, reinterpret_cast<uint64_t>(&gate),
                &Gate::Handle, 0, nullptr),
            kResultOk);
  ASSERT_EQ(Transmit(*driver, a, "hold"), kResultOk);
  {
    std::unique_lock lock(gate.mutex);
    gate.changed.wait(lock, [&] { return gate.in_handler; });
  }
  ASSERT_EQ(driver->driver()->table->DeactivateTransport(driver->driver(), b, 0,
                                                         nullptr),
            kResultOk);
  std::thread teardown([&] { driver.reset(); });
  // Long enough for the teardown to have begun; the report is owed either
  // way.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  {
    std::lock_guard lock(gate.mutex);
    gate.open = true;
    gate.changed.notify_all();
  }
  teardown.join();
  EXPECT_TRUE(gate.deactivated);
}

// The first large frame carries the ring's descriptor besides its own: the
// receiver must tell them apart.
TEST(TestDriverSocketTest, ALargeFrameKeepsItsDescriptors) {
  Recorder sender;
  Recorder receiver;
  TestDriver driver;
  const ZavikDriverTable* table = driver.driver()->table;
  auto [a, b] = driver.CreateSocketTransportPair();
  ASSERT_EQ(Activate(driver, a, sender), kResultOk);
  ASSERT_EQ(Activate(driver, b, receiver), kResultOk);
  DriverHandle memory = 0;
  ASSERT_EQ(
      table->AllocateSharedMemory(driver.driver(), 4096, 0, nullptr, &memory),
      kResultOk);
  void* address = nullptr;
  DriverHandle mapping = 0;
  ASSERT_EQ(table->MapSharedMemory(driver.driver(), memory, 0, nullptr,
                                   &address, &mapping),
            kResultOk);
  std::memcpy(address, "shared", 7);
  char tag[64];
  size_t num_bytes = sizeof(tag);
  DriverHandle descriptor = 0;
  size_t num_handles = 1;
  ASSERT_EQ(table->Serialize(driver.driver(), memory, a, 0, nullptr, tag,
                             &num_bytes, &descriptor, &num_handles),
            kResultOk);
  std::string frame = Frame(1 << 20, 1);
  std::memcpy(frame.data(), tag, num_bytes);
  ASSERT_EQ(Transmit(driver, a, frame, {descriptor}), kResultOk);
  ASSERT_TRUE(receiver.WaitFor(1, 0));

  std::lock_guard lock(receiver.mutex);
  EXPECT_TRUE(receiver.frames[0] == frame);
  ASSERT_EQ(receiver.handles[0].size(), 1u);
  DriverHandle received = 0;
  ASSERT_EQ(table->Deserialize(driver.driver(), receiver.frames[0].data(),
                               num_bytes, receiver.handles[0].data(), 1, b, 0,
                               nullptr, &received),
            kResultOk);
  void* received_address = nullptr;
  DriverHandle received_mapping = 0;
  ASSERT_EQ(table->MapSharedMemory(driver.driver(), received, 0, nullptr,
                                   &received_address, &received_mapping),
            kResultOk);
  EXPECT_STREQ(static_cast<const char*>(received_address), "shared");
  driver.CloseHandle(received_mapping);
  driver.CloseHandle(received);
  driver.CloseHandle(mapping);
}

// A description the driver refuses for the handles that came with it gives
// them back all the same: a peer's bad description leaves nothing open.
TEST(TestDriverDeserializeTest, RefusedDescriptionGivesItsHandlesBack) {
  TestDriver driver;
  const ZavikDriverTable* table = driver.driver()->table;
  const size_t open_at_start = driver.num_open_objects();
  for (const bool extra_handle : {true, false}) {
    SCOPED_TRACE(extra_handle ? "two handles" : "a token, no descriptor");
    DriverHandle memory = 0;
    ASSERT_EQ(
        table->AllocateSharedMemory(driver.driver(), 4096, 0, nullptr, &memory),
        kResultOk);
    char tag[64];
    size_t num_bytes = sizeof(tag);
    DriverHandle descriptor = 0;
    size_t num_handles = 1;
    ASSERT_EQ(table->Serialize(driver.driver(), memory, 0, 0, nullptr, tag,
                               &num_bytes, &descriptor, &num_handles),
              kResultOk);
    std::vector<DriverHandle> handles;
    if (extra_handle) {
      handles = {descriptor, driver.CreateToken()};
    } else {
      driver.CloseHandle(descriptor);
      handles = {driver.CreateToken()};
    }
    DriverHandle received = 0;
    EXPECT_NE(table->Deserialize(driver.driver(), tag, num_bytes,
                                 handles.data(), handles.size(), 0, 0, nullptr,
                                 &received),
              kResultOk);
    EXPECT_EQ(received, 0u);
    EXPECT_EQ(driver.num_open_objects(), open_at_start);
  }
}

// Sends, as a raw peer would, a frame whose payload is two 64-bit words,
// with the header flags |flags| and, when |ring| is given, that descriptor.
void SendFrame(int fd, uint32_t flags, uint64_t position, uint64_t num_bytes,
               int ring) {
  uint32_t header[2] = {16, flags};
  uint64_t span[2] = {position, num_bytes};
  iovec iov[2] = {{header, sizeof(header)}, {span, sizeof(span)}};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
  msghdr msg = {};
  msg.msg_iov = iov;
  msg.msg_iovlen = 2;
  if (ring >= 0) {
    msg.msg_control = control;
    msg.msg_controllen = sizeof(control);
    cmsghdr* c = CMSG_FIRSTHDR(&msg);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(c), &ring, sizeof(int));
  }
  ASSERT_EQ(sendmsg(fd, &msg, 0), 24);
}

constexpr uint32_t kInRing = 1u << 31;
constexpr uint32_t kNewRing = 1u << 30;
constexpr size_t kRingSize = 64 + (4 << 20);

// A ring as the driver makes one: sealed at its size unless |sealed| is
// false.
int MakeRing(size_t size, bool sealed) {
  const int fd = memfd_create("ring", MFD_CLOEXEC | MFD_ALLOW_SEALING);
  EXPECT_GE(fd, 0);
  EXPECT_EQ(ftruncate(fd, static_cast<off_t>(size)), 0);
  if (sealed) {
    EXPECT_EQ(fcntl(fd, F_ADD_SEALS, F_SEAL_SEAL | F_SEAL_SHRINK | F_SEAL_GROW),
              0);
  }
  return fd;
}

// A transport whose other end is a raw socket.
struct RawPeer {
  RawPeer() {
    int fds[2];
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    fd = fds[0];
    transport = driver.AdoptSocketTransport(fds[1]);
    EXPECT_EQ(Activate(driver, transport, recorder), kResultOk);
  }
  ~RawPeer() { ::close(fd); }

  Recorder recorder;
  TestDriver driver;
  int fd = -1;
  DriverHandle transport = 0;
};

TEST(TestDriverHostilePeerTest, FramesNamingBytesOutsideARingBreakIt) {
  struct Case {
    const char* name;
    size_t ring_size;  // 0: no ring.
    bool sealed;
    uint64_t position;
    uint64_t num_bytes;
  } cases[] = {
      {"no ring", 0, false, 0, 100},
      {"past the end", kRingSize, true, (4 << 20) - 10, 100},
      {"longer than the ring", kRingSize, true, 0, (4 << 20) + 1},
      {"unsealed ring", kRingSize, false, 0, 100},
      {"short ring", 4096, true, 0, 100},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawPeer peer;
    const int ring = c.ring_size ? MakeRing(c.ring_size, c.sealed) : -1;
    SendFrame(peer.fd, kInRing | (ring >= 0 ? kNewRing : 0), c.position,
              c.num_bytes, ring);
    if (ring >= 0) ::close(ring);
    EXPECT_TRUE(peer.recorder.WaitFor(0, 1));
    std::lock_guard lock(peer.recorder.mutex);
    EXPECT_TRUE(peer.recorder.frames.empty());
  }
}

// The same frame with a well-formed ring reaches the handler, which reads
// the bytes where the peer wrote them; the receiver then says how far it is
// done, for the sender to reuse the rest.
TEST(TestDriverHostilePeerTest, AWellFormedRingFrameIsDelivered) {
  RawPeer peer;
  const int ring = MakeRing(kRingSize, true);
  void* p =
      mmap(nullptr, kRingSize, PROT_READ | PROT_WRITE, MAP_SHARED, ring, 0);
  ASSERT_NE(p, MAP_FAILED);
  std::memcpy(static_cast<char*>(p) + 64 + 1000, "in the ring", 11);
  SendFrame(peer.fd, kInRing | kNewRing, 1000, 11, ring);
  ::close(ring);
  ASSERT_TRUE(peer.recorder.WaitFor(1, 0));
  {
    std::lock_guard lock(peer.recorder.mutex);
    EXPECT_EQ(peer.recorder.frames[0], "in the ring");
  }
  std::atomic_ref<uint64_t> done(*static_cast<uint64_t*>(p));
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (done.load() != 1011 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_EQ(done.load(), 1011u);
  munmap(p, kRingSize);
}

}  // namespace
}  // namespace zavik::test
