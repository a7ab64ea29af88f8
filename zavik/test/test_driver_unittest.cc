// The test driver's socket transports: frames of every size arrive whole
// and in order, large ones streamed through the sender's ring of shared
// memory, also from several threads at once; and a peer whose ring or
// positions make no sense, or that goes in the middle of a frame, breaks
// the transport instead of being read past or waited for.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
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
  // Around the size from which frames stream through the ring, and
  // several times its size; then more large frames than the socket and
  // the ring hold while the receiver reads nothing, so that the first stalls
  // and its rest goes to the writer's queue with the others behind it, then
  // frames that stream from the transmitting thread again once the receiver
  // catches up.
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

// Threads that transmit at once, large frames and small: one streams at a
// time (the others wait for it, or queue behind it for the writer while
// the writer streams), and every thread's frames arrive whole and in its
// order.
TEST(TestDriverSocketTest, FramesFromSeveralThreadsArriveWholeAndInOrder) {
  Recorder sender;
  Recorder receiver;
  TestDriver driver;
  auto [a, b] = driver.CreateSocketTransportPair();
  ASSERT_EQ(Activate(driver, a, sender), kResultOk);
  ASSERT_EQ(Activate(driver, b, receiver), kResultOk);
  constexpr int kThreads = 4;
  constexpr int kFramesPerThread = 24;
  // Frame i of thread t: its first two bytes name them.
  auto make = [](int t, int i) {
    const size_t sizes[] = {70000, 1 << 20, 10, 600 * 1024, (2 << 20) + 3};
    std::string bytes = Frame(sizes[(t + i) % 5], t * 100 + i);
    bytes[0] = static_cast<char>(t);
    bytes[1] = static_cast<char>(i);
    return bytes;
  };
  std::vector<std::thread> threads;
  const DriverHandle from = a;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kFramesPerThread; ++i) {
        EXPECT_EQ(Transmit(driver, from, make(t, i)), kResultOk);
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  ASSERT_TRUE(receiver.WaitFor(kThreads * kFramesPerThread, 0));
  std::lock_guard lock(receiver.mutex);
  int next[kThreads] = {};
  for (const std::string& frame : receiver.frames) {
    ASSERT_GE(frame.size(), 2u);
    const int t = frame[0];
    ASSERT_TRUE(t >= 0 && t < kThreads);
    ASSERT_EQ(frame[1], next[t]) << "thread " << t;
    EXPECT_TRUE(frame == make(t, next[t])) << t << " " << next[t];
    ++next[t];
  }
  EXPECT_EQ(receiver.errors, 0);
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

// Sends, as a raw peer would, the notice of a streamed frame of
// |num_bytes| bytes, with |ring| attached when given.
void SendNotice(int fd, uint64_t num_bytes, int ring) {
  constexpr uint32_t kStreamed = 1u << 31;
  constexpr uint32_t kNewRing = 1u << 30;
  uint32_t header[2] = {8, kStreamed | (ring >= 0 ? kNewRing : 0)};
  iovec iov[2] = {{header, sizeof(header)}, {&num_bytes, sizeof(num_bytes)}};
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
  ASSERT_EQ(sendmsg(fd, &msg, 0), 16);
}

// The ring as the driver makes one: a header of two positions (the
// receiver's, then the sender's a line further), then the bytes.
constexpr size_t kRingHeader = 128;
constexpr size_t kRingCapacity = 512 * 1024;
constexpr size_t kRingSize = kRingHeader + kRingCapacity;

// A ring's descriptor, sealed at |size| unless |sealed| is false, and its
// mapping.
struct PeerRing {
  PeerRing(size_t size, bool sealed) : size(size) {
    fd = memfd_create("ring", MFD_CLOEXEC | MFD_ALLOW_SEALING);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(ftruncate(fd, static_cast<off_t>(size)), 0);
    if (sealed) {
      EXPECT_EQ(
          fcntl(fd, F_ADD_SEALS, F_SEAL_SEAL | F_SEAL_SHRINK | F_SEAL_GROW), 0);
    }
    void* p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    EXPECT_NE(p, MAP_FAILED);
    base = static_cast<uint8_t*>(p);
  }
  ~PeerRing() {
    munmap(base, size);
    if (fd >= 0) ::close(fd);
  }
  std::atomic_ref<uint64_t> done() {
    return std::atomic_ref<uint64_t>(*reinterpret_cast<uint64_t*>(base));
  }
  std::atomic_ref<uint64_t> written() {
    return std::atomic_ref<uint64_t>(*reinterpret_cast<uint64_t*>(base + 64));
  }
  // Streams |bytes| as a sender would, from position |*position| on, in
  // pieces of |piece| bytes, waiting for the receiver to make room.
  bool Write(const std::string& bytes, uint64_t* position, size_t piece) {
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::seconds(30);
    size_t sent = 0;
    while (sent < bytes.size()) {
      const size_t offset = *position % kRingCapacity;
      const size_t n =
          std::min({piece, bytes.size() - sent, kRingCapacity - offset});
      while (*position + n - done().load() > kRingCapacity) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::yield();
      }
      std::memcpy(base + kRingHeader + offset, bytes.data() + sent, n);
      sent += n;
      *position += n;
      written().store(*position);
    }
    return true;
  }

  size_t size;
  int fd = -1;
  uint8_t* base = nullptr;
};

// A transport whose other end is a raw socket.
struct RawPeer {
  RawPeer() {
    int fds[2];
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    fd = fds[0];
    transport = driver.AdoptSocketTransport(fds[1]);
    EXPECT_EQ(Activate(driver, transport, recorder), kResultOk);
  }
  ~RawPeer() {
    if (fd >= 0) ::close(fd);
  }

  Recorder recorder;
  TestDriver driver;
  int fd = -1;
  DriverHandle transport = 0;
};

// Each case breaks the transport without a frame reaching the handler:
// the receiver neither reads outside the ring nor waits for bytes that
// cannot come.
TEST(TestDriverHostilePeerTest, StreamsThatMakeNoSenseBreakTheTransport) {
  struct Case {
    const char* name;
    size_t ring_size;  // 0: no ring.
    bool sealed;
    uint64_t num_bytes;
    uint64_t written;  // The sender's position the peer claims.
    bool hang_up;      // The peer goes after claiming it.
  } cases[] = {
      {"no ring", 0, false, 100000, 0, false},
      {"unsealed ring", kRingSize, false, 100000, 100000, false},
      {"short ring", 4096, true, 100000, 100000, false},
      {"long ring", kRingSize + 4096, true, 100000, 100000, false},
      {"empty frame", kRingSize, true, 0, 0, false},
      {"frame too large", kRingSize, true, (256 << 20) + 1, 0, false},
      {"position more than a ring ahead", kRingSize, true, 2 << 20,
       kRingCapacity + 1, false},
      {"position behind the receiver", kRingSize, true, 100000, ~uint64_t{0},
       false},
      {"peer gone in the middle", kRingSize, true, 100000, 5000, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawPeer peer;
    std::unique_ptr<PeerRing> ring;
    if (c.ring_size) {
      ring = std::make_unique<PeerRing>(c.ring_size, c.sealed);
      ring->written().store(c.written);
    }
    SendNotice(peer.fd, c.num_bytes, ring ? ring->fd : -1);
    if (c.hang_up) {
      ::close(peer.fd);
      peer.fd = -1;
    }
    EXPECT_TRUE(peer.recorder.WaitFor(0, 1));
    std::lock_guard lock(peer.recorder.mutex);
    EXPECT_TRUE(peer.recorder.frames.empty());
  }
}

// A frame larger than the ring, written by a raw peer a piece at a time as
// the receiver makes room, arrives whole, as does the next one, which
// wraps around the ring's end; the receiver says how far it is done.
TEST(TestDriverHostilePeerTest, AStreamedFrameLargerThanTheRingIsDelivered) {
  RawPeer peer;
  PeerRing ring(kRingSize, true);
  const std::string first = Frame(kRingCapacity + 200000, 1);
  const std::string second = Frame(300001, 2);
  uint64_t position = 0;
  SendNotice(peer.fd, first.size(), ring.fd);
  ASSERT_TRUE(ring.Write(first, &position, 100000));
  SendNotice(peer.fd, second.size(), -1);
  ASSERT_TRUE(ring.Write(second, &position, 64 * 1024));
  ASSERT_TRUE(peer.recorder.WaitFor(2, 0));
  {
    std::lock_guard lock(peer.recorder.mutex);
    EXPECT_TRUE(peer.recorder.frames[0] == first);
    EXPECT_TRUE(peer.recorder.frames[1] == second);
  }
  EXPECT_EQ(ring.done().load(), position);
}

}  // namespace
}  // namespace zavik::test
