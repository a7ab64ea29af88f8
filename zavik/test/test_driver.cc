#include "zavik/test/test_driver.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>
#include <tuple>

#include <linux/futex.h>
#include <sys/mman.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>

#include "base/check.h"

namespace zavik::test {

const ZavikDriverTable TestDriver::kTable = {
    nullptr,
    &TestDriver::Close,
    &TestDriver::Serialize,
    &TestDriver::Deserialize,
    &TestDriver::CreateTransports,
    &TestDriver::ActivateTransport,
    &TestDriver::DeactivateTransport,
    &TestDriver::Transmit,
    &TestDriver::ReportBadTransportActivity,
    &TestDriver::AllocateSharedMemory,
    &TestDriver::GetSharedMemoryInfo,
    &TestDriver::DuplicateSharedMemory,
    &TestDriver::MapSharedMemory,
    &TestDriver::GenerateRandomBytes,
};

namespace {

// Serialized shared memory and transports start with this tag, then one
// byte of kind; anything else is a blob's payload.
constexpr char kTag[4] = {'\x7f', 'Z', 'T', 'D'};
constexpr char kTagMemory = 'M';
constexpr char kTagLocalTransport = 'L';
constexpr char kTagSocketTransport = 'S';
constexpr size_t kTagSize = sizeof(kTag) + 1 + sizeof(uint64_t);
constexpr size_t kMaxDescriptorsPerFrame = 64;
// Room in a frame's control data: its descriptors and a ring.
constexpr size_t kMaxFrameDescriptors = kMaxDescriptorsPerFrame + 1;

struct FrameHeader {
  uint32_t num_bytes;
  // The count of descriptors for the handler, and the flags below.
  uint32_t num_descriptors;
};

// The frame's payload is a StreamNotice: its bytes follow through the
// sender's ring.
constexpr uint32_t kFrameStreamed = 1u << 31;
// One more descriptor follows the frame's own: the sender's ring, which
// replaces any earlier one.
constexpr uint32_t kFrameNewRing = 1u << 30;
constexpr uint32_t kDescriptorCountMask = 0xFFFF;

// Large frames do not pass through the socket. The sender sends a notice of
// the frame's size over the socket, then streams the bytes through a ring
// of memory that both ends map, a piece at a time; the receiver copies each
// piece out as it arrives, while the sender writes the next, and hands the
// whole frame to the handler once it has all of it. The ring is small
// enough to stay in the processors' caches, so both copies run at the
// cache's speed rather than the memory's; a ring that holds whole frames
// sends every byte through memory. The ring starts with two positions,
// each with a count raised when it moves and a count of threads sleeping
// until it does: the position up to which the receiver is done (written by
// the receiver), and, on a line of its own, the position up to which the
// sender has written (written by the sender). Both only ever grow; the
// bytes of position p lie at p % kRingCapacity.
struct StreamNotice {
  uint64_t num_bytes;
};
constexpr size_t kStreamThreshold = 64 * 1024;
// The largest frame that streams; larger ones go over the socket.
constexpr size_t kMaxStreamFrame = 256 << 20;
constexpr size_t kRingHeaderSize = 128;
constexpr size_t kRingCapacity = 512 * 1024;
// The sender publishes its position after each piece of this size.
constexpr size_t kRingPiece = 64 * 1024;
constexpr size_t kRingMappingSize = kRingHeaderSize + kRingCapacity;
constexpr unsigned kRingSeals = F_SEAL_SEAL | F_SEAL_SHRINK | F_SEAL_GROW;
// A receiver keeps a frame buffer up to this size for the next frame.
constexpr size_t kKeptStreamBuffer = 16 << 20;

// How long a transmitting thread waits for room in the ring before the rest
// of the frame goes to the writer thread, which waits as long as it takes.
constexpr auto kRingWait = std::chrono::milliseconds(50);
// How often a thread that waits on the ring looks whether its channel is
// stopping or its peer gone.
constexpr auto kRingPoll = std::chrono::milliseconds(20);
// Rounds of spinning before a waiter sleeps: the other side usually moves
// within microseconds, and a sleep costs a wake-up on both sides.
constexpr int kRingSpins = 4000;

// One position of the ring's header, at |offset|: the position itself, the
// count raised each time it moves, and the number of sleepers.
struct RingCursor {
  uint8_t* ring;
  size_t offset;
  std::atomic_ref<uint64_t> position() const {
    return std::atomic_ref<uint64_t>(
        *reinterpret_cast<uint64_t*>(ring + offset));
  }
  uint32_t* count_word() const {
    return reinterpret_cast<uint32_t*>(ring + offset + 8);
  }
  std::atomic_ref<uint32_t> count() const {
    return std::atomic_ref<uint32_t>(*count_word());
  }
  std::atomic_ref<uint32_t> sleepers() const {
    return std::atomic_ref<uint32_t>(
        *reinterpret_cast<uint32_t*>(ring + offset + 12));
  }

  // Moves the position to |value| and wakes whoever sleeps until it moves.
  void Publish(uint64_t value) const {
    position().store(value, std::memory_order_release);
    count().fetch_add(1);
    if (sleepers().load() != 0) {
      syscall(SYS_futex, count_word(), FUTEX_WAKE, INT_MAX, nullptr, nullptr,
              0);
    }
  }

  // Waits until |ready| holds, spinning first, then sleeping until the
  // position moves, for at most |timeout| (a spurious or late wake-up only
  // returns early). True when |ready| holds.
  template <typename Ready>
  bool Wait(Ready ready, std::chrono::nanoseconds timeout) const {
    for (int i = 0; i < kRingSpins; ++i) {
      if (ready()) return true;
#if defined(__x86_64__) || defined(__i386__)
      __builtin_ia32_pause();
#endif
    }
    sleepers().fetch_add(1);
    const uint32_t seen = count().load();
    bool result = ready();
    if (!result) {
      const timespec t = {static_cast<time_t>(timeout.count() / 1000000000),
                          static_cast<long>(timeout.count() % 1000000000)};
      syscall(SYS_futex, count_word(), FUTEX_WAIT, seen, &t, nullptr, 0);
      result = ready();
    }
    sleepers().fetch_sub(1);
    return result;
  }
};

RingCursor RingDone(uint8_t* ring) { return {ring, 0}; }
RingCursor RingWritten(uint8_t* ring) { return {ring, 64}; }

// Threads that serve transports (whose work frees the peer's ring) never
// wait for room in a ring.
thread_local bool t_serves_transports = false;

// A ring the peer sent: mapped whole, at a size the peer can no longer
// change; null when the descriptor is not such a ring.
uint8_t* MapPeerRing(int fd) {
  struct stat info;
  if (fcntl(fd, F_GET_SEALS) != static_cast<int>(kRingSeals) ||
      fstat(fd, &info) != 0 ||
      static_cast<uint64_t>(info.st_size) != kRingMappingSize) {
    return nullptr;
  }
  void* p = mmap(nullptr, kRingMappingSize, PROT_READ | PROT_WRITE, MAP_SHARED,
                 fd, 0);
  return p == MAP_FAILED ? nullptr : static_cast<uint8_t*>(p);
}

// Whether the peer has closed or shut down its end of |fd|.
bool PeerGone(int fd) {
  pollfd p = {fd, POLLRDHUP, 0};
  return poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR));
}

constexpr size_t kMaxFramesPerWrite = 64;
// What a reader asks of the socket at a time, unless a larger frame is
// under way.
constexpr size_t kReadSize = 64 * 1024;
constexpr int kSocketBufferSize = 4 * 1024 * 1024;

void CloseAll(const std::vector<int>& descriptors) {
  for (int d : descriptors) ::close(d);
}

void CloseAll(const std::deque<int>& descriptors) {
  for (int d : descriptors) ::close(d);
}

// One sendmsg of |iov| with |descriptors| attached; its result.
ssize_t SendWithDescriptors(int fd, iovec* iov, size_t iov_count,
                            const std::vector<int>& descriptors, int flags) {
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * kMaxFrameDescriptors)];
  msghdr msg = {};
  msg.msg_iov = iov;
  msg.msg_iovlen = iov_count;
  if (!descriptors.empty()) {
    msg.msg_control = control;
    msg.msg_controllen = CMSG_SPACE(sizeof(int) * descriptors.size());
    cmsghdr* c = CMSG_FIRSTHDR(&msg);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(sizeof(int) * descriptors.size());
    std::memcpy(CMSG_DATA(c), descriptors.data(),
                sizeof(int) * descriptors.size());
  }
  return sendmsg(fd, &msg, flags | MSG_NOSIGNAL);
}

// Sends all of |iov|, waiting for room; the descriptors go with the first
// byte. False when the socket is broken.
bool SendAll(int fd, iovec* iov, size_t iov_count,
             const std::vector<int>& descriptors) {
  bool first = true;
  while (iov_count > 0) {
    const ssize_t n = SendWithDescriptors(
        fd, iov, iov_count, first ? descriptors : std::vector<int>(), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    first = false;
    size_t left = static_cast<size_t>(n);
    while (iov_count > 0 && left >= iov->iov_len) {
      left -= iov->iov_len;
      ++iov;
      --iov_count;
    }
    if (iov_count > 0) {
      iov->iov_base = static_cast<uint8_t*>(iov->iov_base) + left;
      iov->iov_len -= left;
    }
  }
  return true;
}

}  // namespace

// One end of a socket pair. A frame goes out from the transmitting thread
// when the socket takes it at once; the rest of it, and every frame behind
// it, queue for a writer thread, so a handler that transmits never blocks
// on a full socket. A reader thread reads whatever has arrived in one call
// and hands each complete frame to the activated handler in place. Large
// frames stream through the ring: from the transmitting thread when nothing
// is queued ahead of them, otherwise from the writer thread.
class TestDriver::SocketChannel {
 public:
  struct Frame {
    // What goes on the wire (header, then payload), or what is left of it
    // after a partial send.
    std::string bytes;
    // Go out with the first byte.
    std::vector<int> descriptors;
    // Bytes that then stream through the ring: the frame that |bytes|
    // announces, or the rest of one whose notice has gone.
    std::string ring_bytes;
  };

  explicit SocketChannel(int fd) : fd(fd) {
    // Room for frames in flight, so that the transmitting thread can
    // usually hand a frame over whole instead of queueing a copy of it.
    const int size = kSocketBufferSize;
    setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof(size));
  }
  ~SocketChannel() {
    for (Frame& frame : out) CloseAll(frame.descriptors);
    if (fd >= 0) ::close(fd);
    if (ring) munmap(ring, kRingMappingSize);
  }

  // Writes |data| into the ring a piece at a time, publishing each, waiting
  // for the receiver to make room. Called by the one thread that streams
  // (the transmitting thread while |streaming| is set, or the writer while
  // |writing| is), without |mutex|. Gives up when room does not come by
  // |deadline| (if any), the channel stops or the peer is gone; returns how
  // many bytes went.
  size_t Stream(const uint8_t* data, size_t num_bytes,
                std::optional<std::chrono::steady_clock::time_point> deadline) {
    const RingCursor done = RingDone(ring);
    uint8_t* const bytes = ring + kRingHeaderSize;
    size_t sent = 0;
    while (sent < num_bytes) {
      const size_t want = std::min(kRingPiece, num_bytes - sent);
      // The receiver's position comes from the peer: one that is ahead of
      // the sender or too far behind leaves no room.
      auto room = [&] {
        const uint64_t d = done.position().load(std::memory_order_acquire);
        return d <= ring_write && ring_write - d <= kRingCapacity
                   ? kRingCapacity - (ring_write - d)
                   : 0;
      };
      size_t free = room();
      if (free < want) {
        const auto now = std::chrono::steady_clock::now();
        if (deadline && now >= *deadline) break;
        const auto wait =
            deadline
                ? std::min<std::chrono::nanoseconds>(*deadline - now, kRingPoll)
                : std::chrono::nanoseconds(kRingPoll);
        if (!done.Wait([&] { return room() >= want; }, wait)) {
          if (Stopping() || PeerGone(fd)) break;
          continue;
        }
        free = room();
      }
      const size_t offset = ring_write % kRingCapacity;
      const size_t n = std::min(
          {free, kRingPiece, num_bytes - sent, kRingCapacity - offset});
      std::memcpy(bytes + offset, data + sent, n);
      sent += n;
      ring_write += n;
      RingWritten(ring).Publish(ring_write);
    }
    return sent;
  }

  bool Stopping() {
    std::lock_guard lock(mutex);
    return stopping;
  }

  // Copies the next |num_bytes| of the peer's ring |peer_ring| to |out| as
  // the peer writes them, from position |*read| on, telling the peer how
  // far it is done after each piece. False when the peer's position names
  // bytes it cannot have written, or the peer goes before it wrote them all
  // (or the channel stops). The positions come from the peer: every copy
  // stays inside the ring and |out| whatever they say, and a peer that
  // writes the bytes while they are copied only spoils its own frame.
  bool Receive(uint8_t* peer_ring, uint64_t* read, uint8_t* out,
               size_t num_bytes) {
    const RingCursor written = RingWritten(peer_ring);
    const uint8_t* const bytes = peer_ring + kRingHeaderSize;
    size_t received = 0;
    bool hung_up = false;
    while (received < num_bytes) {
      uint64_t available = 0;
      auto ready = [&] {
        available = written.position().load(std::memory_order_acquire) - *read;
        return available != 0;
      };
      if (!written.Wait(ready, kRingPoll)) {
        // Bytes written before the peer went still count.
        if (hung_up) return false;
        hung_up = Stopping() || PeerGone(fd);
        continue;
      }
      if (available > kRingCapacity) return false;
      const size_t offset = *read % kRingCapacity;
      const size_t n = std::min<size_t>(
          {available, num_bytes - received, kRingCapacity - offset});
      std::memcpy(out + received, bytes + offset, n);
      received += n;
      *read += n;
      RingDone(peer_ring).Publish(*read);
    }
    return true;
  }

  // Under |mutex|: the ring, made on first use.
  bool EnsureRing(int* new_ring) {
    if (!ring) {
      if (ring_failed) return false;
      ring_failed = true;
      const int ring_fd =
          memfd_create("zavik-test-ring", MFD_CLOEXEC | MFD_ALLOW_SEALING);
      if (ring_fd < 0) return false;
      void* p = MAP_FAILED;
      if (ftruncate(ring_fd, kRingMappingSize) == 0 &&
          fcntl(ring_fd, F_ADD_SEALS, kRingSeals) == 0) {
        p = mmap(nullptr, kRingMappingSize, PROT_READ | PROT_WRITE, MAP_SHARED,
                 ring_fd, 0);
      }
      if (p == MAP_FAILED) {
        ::close(ring_fd);
        return false;
      }
      ring_failed = false;
      ring = static_cast<uint8_t*>(p);
      *new_ring = ring_fd;
    }
    return true;
  }

  const int fd;
  std::mutex mutex;
  std::condition_variable changed;
  std::deque<Frame> out;
  // The writer is sending frames it took from |out|: new frames queue
  // behind them.
  bool writing = false;
  // A transmitting thread streams a frame into the ring: nobody else
  // writes to the ring until it is done.
  bool streaming = false;
  bool active = false;
  bool deactivating = false;
  bool stopping = false;
  bool writer_done = false;
  uint64_t context = 0;
  TransportActivityHandler handler = nullptr;
  // The ring this end streams large frames through, with the position after
  // the last byte written to it.
  uint8_t* ring = nullptr;
  uint64_t ring_write = 0;
  bool ring_failed = false;
  std::thread reader;
  std::thread writer;
};

TestDriver::TestDriver() : TestDriver(Options()) {}

TestDriver::TestDriver(Options options)
    : options_(options), shell_{{&kTable}, this} {
  thread_ = std::thread([this] { DeliveryLoop(); });
}

TestDriver::~TestDriver() {
  {
    std::unique_lock lock(mutex_);
    stopping_ = true;
    changed_.notify_all();
  }
  thread_.join();
  std::vector<std::shared_ptr<SocketChannel>> channels;
  {
    std::lock_guard lock(mutex_);
    channels = channels_;
  }
  for (auto& channel : channels) {
    {
      std::lock_guard lock(channel->mutex);
      channel->stopping = true;
      channel->changed.notify_all();
    }
    shutdown(channel->fd, SHUT_RDWR);
  }
  for (auto& channel : channels) {
    if (channel->reader.joinable()) channel->reader.join();
    if (channel->writer.joinable()) channel->writer.join();
  }
  for (auto& [handle, object] : objects_) {
    if (object.kind == Kind::kMapping) munmap(object.address, object.size);
    if (object.fd >= 0) ::close(object.fd);
  }
}

DriverHandle TestDriver::AdoptSocketTransport(int fd) {
  Object object;
  object.kind = Kind::kSocketTransport;
  object.channel = std::make_shared<SocketChannel>(fd);
  {
    std::lock_guard lock(mutex_);
    channels_.push_back(object.channel);
  }
  return AddObject(std::move(object));
}

std::pair<DriverHandle, DriverHandle> TestDriver::CreateSocketTransportPair() {
  int fds[2];
  CHECK_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  return {AdoptSocketTransport(fds[0]), AdoptSocketTransport(fds[1])};
}

void TestDriver::ForgetChannel(const std::shared_ptr<SocketChannel>& channel) {
  if (!channel) return;
  std::erase(channels_, channel);
}

DriverHandle TestDriver::AddDescriptor(int fd) {
  Object object;
  object.kind = Kind::kDescriptor;
  object.fd = fd;
  return AddObject(std::move(object));
}

int TestDriver::TakeDescriptor(DriverHandle handle) {
  std::lock_guard lock(mutex_);
  auto it = objects_.find(handle);
  if (it == objects_.end() || it->second.kind != Kind::kDescriptor) return -1;
  const int fd = it->second.fd;
  objects_.erase(it);
  return fd;
}

Result
TestDriver::TransmitOnSocket(const std::shared_ptr<SocketChannel>& channel,
                             const void* data, size_t num_bytes,
                             const DriverHandle* handles, size_t num_handles) {
  if (num_handles > kMaxDescriptorsPerFrame || num_bytes > 0xFFFFFFFF) {
    return kResultInvalidArgument;
  }
  std::vector<int> descriptors;
  for (size_t i = 0; i < num_handles; ++i) {
    const int fd = TakeDescriptor(handles[i]);
    if (fd < 0) {
      CloseAll(descriptors);
      return kResultInvalidArgument;
    }
    descriptors.push_back(fd);
  }
  FrameHeader header = {static_cast<uint32_t>(num_bytes),
                        static_cast<uint32_t>(num_handles)};
  std::unique_lock lock(channel->mutex);
  if (channel->deactivating || channel->stopping) {
    CloseAll(descriptors);
    return kResultFailedPrecondition;
  }
  int new_ring = -1;
  if (num_bytes >= kStreamThreshold && num_bytes <= kMaxStreamFrame &&
      channel->EnsureRing(&new_ring)) {
    if (new_ring >= 0) {
      // The peer learns of the ring with the first frame that follows.
      descriptors.push_back(new_ring);
      header.num_descriptors |= kFrameNewRing;
    }
    header.num_descriptors |= kFrameStreamed;
    const StreamNotice notice = {num_bytes};
    header.num_bytes = sizeof(notice);
    const auto* bytes = static_cast<const uint8_t*>(data);
    const bool serves = t_serves_transports;
    // One stream at a time; a thread that serves transports does not wait
    // for another's, its frame queues instead.
    if (!serves) {
      channel->changed.wait(lock, [&] {
        return !channel->streaming || channel->deactivating ||
               channel->stopping;
      });
      if (channel->deactivating || channel->stopping) {
        CloseAll(descriptors);
        return kResultFailedPrecondition;
      }
    }
    SocketChannel::Frame frame;
    frame.bytes.append(reinterpret_cast<const char*>(&header), sizeof(header));
    frame.bytes.append(reinterpret_cast<const char*>(&notice), sizeof(notice));
    if (!serves && channel->out.empty() && !channel->writing &&
        !channel->streaming) {
      iovec iov = {frame.bytes.data(), frame.bytes.size()};
      const ssize_t n =
          SendWithDescriptors(channel->fd, &iov, 1, descriptors, MSG_DONTWAIT);
      if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
        CloseAll(descriptors);
        return kResultOk;
      }
      if (n > 0) {
        CloseAll(descriptors);
        descriptors.clear();
        frame.bytes.erase(0, static_cast<size_t>(n));
      }
      if (frame.bytes.empty()) {
        // The notice went: the bytes follow from here, without the lock,
        // as the receiver takes them.
        channel->streaming = true;
        lock.unlock();
        const size_t streamed = channel->Stream(
            bytes, num_bytes, std::chrono::steady_clock::now() + kRingWait);
        lock.lock();
        channel->streaming = false;
        channel->changed.notify_all();
        if (streamed == num_bytes) return kResultOk;
        // The receiver is slow: the writer streams the rest, before the
        // ring bytes of any frame queued meanwhile.
        frame.ring_bytes.assign(reinterpret_cast<const char*>(bytes) + streamed,
                                num_bytes - streamed);
        channel->out.push_front(std::move(frame));
        channel->changed.notify_all();
        return kResultOk;
      }
    }
    frame.descriptors = std::move(descriptors);
    frame.ring_bytes.assign(reinterpret_cast<const char*>(bytes), num_bytes);
    channel->out.push_back(std::move(frame));
    channel->changed.notify_all();
    return kResultOk;
  }
  const size_t frame_size = sizeof(header) + num_bytes;
  size_t sent = 0;
  if (channel->out.empty() && !channel->writing) {
    iovec iov[2] = {{const_cast<FrameHeader*>(&header), sizeof(header)},
                    {const_cast<void*>(data), num_bytes}};
    const ssize_t n = SendWithDescriptors(channel->fd, iov, num_bytes ? 2 : 1,
                                          descriptors, MSG_DONTWAIT);
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
      // A broken socket: the reader reports it.
      CloseAll(descriptors);
      return kResultOk;
    }
    if (n > 0) {
      // The descriptors went with the first byte.
      CloseAll(descriptors);
      descriptors.clear();
      sent = static_cast<size_t>(n);
    }
  }
  if (sent == frame_size) return kResultOk;
  SocketChannel::Frame frame;
  frame.descriptors = std::move(descriptors);
  frame.bytes.reserve(frame_size - sent);
  if (sent < sizeof(header)) {
    frame.bytes.append(reinterpret_cast<const char*>(&header) + sent,
                       sizeof(header) - sent);
    sent = sizeof(header);
  }
  frame.bytes.append(static_cast<const char*>(data) + (sent - sizeof(header)),
                     frame_size - sent);
  channel->out.push_back(std::move(frame));
  channel->changed.notify_all();
  return kResultOk;
}

// static
void TestDriver::WriterLoop(std::shared_ptr<SocketChannel> channel) {
  std::unique_lock lock(channel->mutex);
  std::deque<SocketChannel::Frame> frames;
  bool broken = false;
  for (;;) {
    // A stream under way goes first: its ring bytes precede any queued.
    channel->changed.wait(lock, [&] {
      return channel->stopping ||
             (!channel->streaming &&
              (channel->deactivating || !channel->out.empty()));
    });
    if (channel->stopping) break;
    if (channel->out.empty()) {
      shutdown(channel->fd, SHUT_RDWR);
      break;
    }
    frames.swap(channel->out);
    channel->writing = true;
    lock.unlock();
    // Frames without descriptors go out together, each batch in one call;
    // a batch ends with a frame whose bytes then stream through the ring,
    // after its notice.
    while (!frames.empty() && !broken) {
      size_t count = 1;
      while (count < frames.size() && count < kMaxFramesPerWrite &&
             frames[count].descriptors.empty() &&
             frames[count - 1].ring_bytes.empty()) {
        ++count;
      }
      iovec iov[kMaxFramesPerWrite];
      size_t total = 0;
      for (size_t i = 0; i < count; ++i) {
        iov[i] = {frames[i].bytes.data(), frames[i].bytes.size()};
        total += frames[i].bytes.size();
      }
      if (total > 0) {
        broken = !SendAll(channel->fd, iov, count, frames.front().descriptors);
      }
      const std::string& ring_bytes = frames[count - 1].ring_bytes;
      if (!broken && !ring_bytes.empty()) {
        broken = channel->Stream(
                     reinterpret_cast<const uint8_t*>(ring_bytes.data()),
                     ring_bytes.size(), std::nullopt) != ring_bytes.size();
      }
      for (size_t i = 0; i < count; ++i) {
        CloseAll(frames.front().descriptors);
        frames.pop_front();
      }
    }
    // After a failed send nothing more goes out; the reader reports the
    // broken socket.
    for (SocketChannel::Frame& frame : frames) CloseAll(frame.descriptors);
    frames.clear();
    lock.lock();
    channel->writing = false;
  }
  channel->writer_done = true;
  channel->changed.notify_all();
}

void TestDriver::ReaderLoop(std::shared_ptr<SocketChannel> channel) {
  t_serves_transports = true;
  const int fd = channel->fd;
  // Received bytes not yet delivered lie in [begin, end) of |buffer|;
  // descriptors arrive with the first byte of their frame and wait here
  // until the frame is complete.
  std::vector<uint8_t> buffer(kReadSize);
  size_t begin = 0;
  size_t end = 0;
  std::deque<int> descriptors;
  // The peer's ring, once it sent one, with the position up to which we
  // took its bytes; and the buffer a streamed frame gathers in, kept for
  // the next one.
  struct Ring {
    uint8_t* base = nullptr;
    uint64_t read = 0;
    ~Ring() {
      if (base) munmap(base, kRingMappingSize);
    }
  } ring;
  std::unique_ptr<uint8_t[]> stream;
  size_t stream_capacity = 0;
  for (;;) {
    FrameHeader header = {};
    const bool has_header = end - begin >= sizeof(header);
    if (has_header) std::memcpy(&header, buffer.data() + begin, sizeof(header));
    const size_t frame_size = sizeof(header) + header.num_bytes;
    if (has_header && end - begin >= frame_size) {
      const uint32_t count = header.num_descriptors & kDescriptorCountMask;
      const bool streamed = header.num_descriptors & kFrameStreamed;
      const bool new_ring = header.num_descriptors & kFrameNewRing;
      if (count + (new_ring ? 1 : 0) > descriptors.size()) break;
      if (new_ring) {
        const int ring_fd = descriptors[count];
        descriptors.erase(descriptors.begin() + count);
        uint8_t* base = MapPeerRing(ring_fd);
        ::close(ring_fd);
        if (!base) break;
        if (ring.base) munmap(ring.base, kRingMappingSize);
        ring.base = base;
        ring.read = 0;
      }
      const uint8_t* payload = buffer.data() + begin + sizeof(header);
      size_t payload_size = header.num_bytes;
      if (streamed) {
        StreamNotice notice;
        if (!ring.base || header.num_bytes != sizeof(notice)) break;
        std::memcpy(&notice, payload, sizeof(notice));
        if (notice.num_bytes == 0 || notice.num_bytes > kMaxStreamFrame) break;
        if (notice.num_bytes > stream_capacity) {
          stream = std::make_unique_for_overwrite<uint8_t[]>(notice.num_bytes);
          stream_capacity = notice.num_bytes;
        }
        if (!channel->Receive(ring.base, &ring.read, stream.get(),
                              notice.num_bytes)) {
          break;
        }
        payload = stream.get();
        payload_size = notice.num_bytes;
      }
      std::vector<DriverHandle> handles;
      for (uint32_t i = 0; i < count; ++i) {
        handles.push_back(AddDescriptor(descriptors.front()));
        descriptors.pop_front();
      }
      uint64_t context;
      TransportActivityHandler handler;
      {
        std::lock_guard lock(channel->mutex);
        if (channel->stopping) {
          for (DriverHandle h : handles) Close(driver(), h, 0, nullptr);
          CloseAll(descriptors);
          return;
        }
        context = channel->context;
        handler = channel->handler;
      }
      const Result result = handler(context, payload, payload_size,
                                    handles.empty() ? nullptr : handles.data(),
                                    handles.size(), 0, nullptr);
      if (stream_capacity > kKeptStreamBuffer) {
        stream.reset();
        stream_capacity = 0;
      }
      begin += frame_size;
      std::lock_guard lock(mutex_);
      results_.push_back(result);
      continue;
    }
    // More bytes are needed: what is left of the frame moves to the front,
    // and the buffer grows to hold the whole frame. A read never runs past
    // the end of a large frame, so the next one starts at the front.
    if (begin > 0) {
      std::memmove(buffer.data(), buffer.data() + begin, end - begin);
      end -= begin;
      begin = 0;
    }
    size_t limit = kReadSize;
    if (has_header && frame_size > kReadSize) {
      if (frame_size > buffer.size()) buffer.resize(frame_size);
      limit = frame_size;
    }
    alignas(
        cmsghdr) char control[CMSG_SPACE(sizeof(int) * kMaxFrameDescriptors)];
    iovec iov = {buffer.data() + end, limit - end};
    msghdr msg = {};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof(control);
    const ssize_t n = recvmsg(fd, &msg, MSG_CMSG_CLOEXEC);
    if (n < 0 && errno == EINTR) continue;
    if (n > 0) {
      for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
        if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
        const size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
        for (size_t i = 0; i < count; ++i) {
          int d;
          std::memcpy(&d, CMSG_DATA(c) + i * sizeof(int), sizeof(int));
          descriptors.push_back(d);
        }
      }
    }
    if (n <= 0 || (msg.msg_flags & MSG_CTRUNC)) break;
    end += static_cast<size_t>(n);
  }
  // The socket broke, or its peer sent what no frame can be.
  CloseAll(descriptors);
  uint64_t context;
  TransportActivityHandler handler;
  bool failed = false;
  {
    std::lock_guard lock(channel->mutex);
    if (channel->stopping) return;
    failed = !channel->deactivating;
    context = channel->context;
    handler = channel->handler;
  }
  if (failed) {
    handler(context, nullptr, 0, nullptr, 0, kTransportActivityError, nullptr);
    std::unique_lock lock(channel->mutex);
    channel->changed.wait(
        lock, [&] { return channel->deactivating || channel->stopping; });
    if (channel->stopping) return;
  }
  {
    // The writer's last frames go out before the core lets go.
    std::unique_lock lock(channel->mutex);
    channel->changed.wait(
        lock, [&] { return channel->writer_done || channel->stopping; });
    if (channel->stopping) return;
  }
  handler(context, nullptr, 0, nullptr, 0, kTransportActivityDeactivated,
          nullptr);
}

// static
TestDriver* TestDriver::From(const ZavikDriver* driver) {
  return reinterpret_cast<const Shell*>(driver)->self;
}

DriverHandle TestDriver::AddObject(Object object) {
  std::lock_guard lock(mutex_);
  const DriverHandle handle = next_handle_++;
  objects_.emplace(handle, std::move(object));
  return handle;
}

DriverHandle TestDriver::CreateBlob(std::string payload, BlobOptions options) {
  Object object;
  object.kind = Kind::kBlob;
  object.payload = std::move(payload);
  object.blob = options;
  return AddObject(std::move(object));
}

DriverHandle TestDriver::CreateToken() { return AddObject(Object()); }

std::optional<std::string> TestDriver::BlobPayload(DriverHandle handle) {
  std::lock_guard lock(mutex_);
  auto it = objects_.find(handle);
  if (it == objects_.end() || it->second.kind != Kind::kBlob) {
    return std::nullopt;
  }
  return it->second.payload;
}

bool TestDriver::IsOpen(DriverHandle handle) {
  std::lock_guard lock(mutex_);
  return objects_.contains(handle);
}

size_t TestDriver::num_open_objects() {
  std::lock_guard lock(mutex_);
  return objects_.size();
}

void TestDriver::WaitForIdle() {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [this] { return queue_.empty() && !delivering_; });
}

std::vector<Result> TestDriver::delivery_results() {
  std::lock_guard lock(mutex_);
  return results_;
}

std::vector<uint64_t> TestDriver::bad_activity_reports() {
  std::lock_guard lock(mutex_);
  return bad_activity_;
}

void TestDriver::Enqueue(Delivery delivery) {
  std::lock_guard lock(mutex_);
  queue_.push_back(std::move(delivery));
  changed_.notify_all();
}

Result TestDriver::Deliver(DriverHandle transport, const void* data,
                           size_t num_bytes, const DriverHandle* handles,
                           size_t num_handles, uint32_t flags) {
  uint64_t context;
  TransportActivityHandler handler;
  {
    std::lock_guard lock(mutex_);
    auto it = objects_.find(transport);
    if (it == objects_.end() || !it->second.handler) {
      return kResultInvalidArgument;
    }
    context = it->second.context;
    handler = it->second.handler;
  }
  return handler(context, data, num_bytes, handles, num_handles, flags,
                 nullptr);
}

void TestDriver::DeliveryLoop() {
  t_serves_transports = true;
  std::unique_lock lock(mutex_);
  for (;;) {
    changed_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
    if (queue_.empty()) return;
    Delivery delivery = std::move(queue_.front());
    queue_.pop_front();
    auto it = objects_.find(delivery.transport);
    uint64_t context = 0;
    TransportActivityHandler handler = nullptr;
    if (it != objects_.end()) {
      context = it->second.context;
      handler = it->second.handler;
      if (delivery.flags & kTransportActivityDeactivated) {
        it->second.handler = nullptr;
        it->second.active = false;
      }
    }
    if (!handler && it != objects_.end() &&
        it->second.kind == Kind::kTransport && !it->second.active &&
        delivery.flags == 0) {
      // Not yet activated: kept until it is, as a real channel buffers.
      parked_[delivery.transport].push_back(std::move(delivery));
      changed_.notify_all();
      continue;
    }
    if (!handler) {
      // Dropped: an idle waiter may be waiting for this very delivery.
      changed_.notify_all();
      continue;
    }
    delivering_ = true;
    lock.unlock();
    const Result result =
        handler(context, delivery.bytes.data(), delivery.bytes.size(),
                delivery.handles.empty() ? nullptr : delivery.handles.data(),
                delivery.handles.size(), delivery.flags, nullptr);
    lock.lock();
    delivering_ = false;
    if (delivery.flags == 0) results_.push_back(result);
    changed_.notify_all();
  }
}

// static
Result TestDriver::Close(const ZavikDriver* driver, DriverHandle handle,
                         uint32_t, const void*) {
  TestDriver* self = From(driver);
  std::lock_guard lock(self->mutex_);
  auto it = self->objects_.find(handle);
  if (it == self->objects_.end()) return kResultInvalidArgument;
  Object& object = it->second;
  self->parked_.erase(handle);
  if (object.kind == Kind::kTransport && object.peer != 0) {
    // The far end learns that nobody is left, as over a real channel.
    auto peer = self->objects_.find(object.peer);
    if (peer != self->objects_.end() && peer->second.active) {
      self->queue_.push_back({object.peer, {}, {}, kTransportActivityError});
      self->changed_.notify_all();
    }
  }
  if (object.kind == Kind::kMapping) munmap(object.address, object.size);
  if (object.fd >= 0) ::close(object.fd);
  // An active socket's descriptor closes with its channel, after its
  // threads; an idle one closes now.
  if (object.kind == Kind::kSocketTransport &&
      !object.channel->reader.joinable()) {
    self->ForgetChannel(object.channel);
  }
  self->objects_.erase(it);
  return kResultOk;
}

// static
Result TestDriver::Serialize(const ZavikDriver* driver, DriverHandle handle,
                             DriverHandle transport, uint32_t, const void*,
                             void* data, size_t* num_bytes,
                             DriverHandle* handles, size_t* num_handles) {
  TestDriver* self = From(driver);
  BlobOptions options;
  std::string payload;
  {
    std::lock_guard lock(self->mutex_);
    auto it = self->objects_.find(handle);
    if (it == self->objects_.end()) return kResultInvalidArgument;
    const Object& object = it->second;
    bool over_socket = false;
    if (auto t = self->objects_.find(transport); t != self->objects_.end()) {
      over_socket = t->second.kind == Kind::kSocketTransport;
    }
    if (object.kind == Kind::kMemory || object.kind == Kind::kTransport ||
        object.kind == Kind::kSocketTransport) {
      if (object.kind == Kind::kTransport && over_socket) return kResultAborted;
      if (object.kind != Kind::kMemory && object.active) {
        return kResultFailedPrecondition;
      }
      const size_t capacity_bytes = num_bytes ? *num_bytes : 0;
      const size_t capacity_handles = num_handles ? *num_handles : 0;
      if (num_bytes) *num_bytes = kTagSize;
      if (num_handles) *num_handles = 1;
      if (!data || !handles || capacity_bytes < kTagSize ||
          capacity_handles < 1) {
        return kResultResourceExhausted;
      }
      auto* out = static_cast<char*>(data);
      std::memcpy(out, kTag, sizeof(kTag));
      const uint64_t size = object.size;
      std::memcpy(out + sizeof(kTag) + 1, &size, sizeof(size));
      if (object.kind == Kind::kTransport) {
        // An in-memory transport travels as itself.
        out[sizeof(kTag)] = kTagLocalTransport;
        handles[0] = handle;
        return kResultOk;
      }
      const int source =
          object.kind == Kind::kMemory ? object.fd : object.channel->fd;
      const int copy = fcntl(source, F_DUPFD_CLOEXEC, 0);
      if (copy < 0) return kResultResourceExhausted;
      out[sizeof(kTag)] =
          object.kind == Kind::kMemory ? kTagMemory : kTagSocketTransport;
      Object descriptor;
      descriptor.kind = Kind::kDescriptor;
      descriptor.fd = copy;
      handles[0] = self->next_handle_++;
      self->objects_.emplace(handles[0], std::move(descriptor));
      // The object itself is consumed.
      auto victim = self->objects_.find(handle);
      if (victim->second.fd >= 0) ::close(victim->second.fd);
      self->ForgetChannel(victim->second.channel);
      self->objects_.erase(victim);
      return kResultOk;
    }
    if (object.kind != Kind::kBlob) return kResultInvalidArgument;
    options = object.blob;
    payload = object.payload;
  }
  if (options.unserializable) return kResultFailedPrecondition;
  if (options.relay_only && transport != 0) return kResultAborted;
  const size_t capacity_bytes = num_bytes ? *num_bytes : 0;
  const size_t capacity_handles = num_handles ? *num_handles : 0;
  if (num_bytes) *num_bytes = payload.size();
  if (num_handles) *num_handles = options.num_handles;
  if (!data && !handles) {
    if (payload.empty() && options.num_handles == 0) return kResultOk;
    return kResultResourceExhausted;
  }
  if (capacity_bytes < payload.size() ||
      capacity_handles < options.num_handles) {
    return kResultResourceExhausted;
  }
  if (!payload.empty()) std::memcpy(data, payload.data(), payload.size());
  for (size_t i = 0; i < options.num_handles; ++i) {
    handles[i] = self->CreateToken();
  }
  Close(driver, handle, 0, nullptr);
  return kResultOk;
}

// static
Result TestDriver::Deserialize(const ZavikDriver* driver, const void* data,
                               size_t num_bytes, const DriverHandle* handles,
                               size_t num_handles, DriverHandle, uint32_t,
                               const void*, DriverHandle* handle) {
  TestDriver* self = From(driver);
  if (num_bytes == kTagSize && std::memcmp(data, kTag, sizeof(kTag)) == 0) {
    const char kind = static_cast<const char*>(data)[sizeof(kTag)];
    uint64_t size;
    std::memcpy(&size, static_cast<const char*>(data) + sizeof(kTag) + 1,
                sizeof(size));
    if (num_handles != 1) return kResultInvalidArgument;
    if (kind == kTagLocalTransport) {
      *handle = handles[0];
      return kResultOk;
    }
    const int fd = self->TakeDescriptor(handles[0]);
    if (fd < 0) return kResultInvalidArgument;
    if (kind == kTagMemory) {
      Object object;
      object.kind = Kind::kMemory;
      object.fd = fd;
      object.size = size;
      *handle = self->AddObject(std::move(object));
      return kResultOk;
    }
    if (kind == kTagSocketTransport) {
      *handle = self->AdoptSocketTransport(fd);
      return kResultOk;
    }
    ::close(fd);
    return kResultInvalidArgument;
  }
  // The handles are the driver's again whatever happens.
  bool all_tokens = true;
  for (size_t i = 0; i < num_handles; ++i) {
    {
      std::lock_guard lock(self->mutex_);
      auto it = self->objects_.find(handles[i]);
      all_tokens &=
          it != self->objects_.end() && it->second.kind == Kind::kToken;
    }
    Close(driver, handles[i], 0, nullptr);
  }
  if (!all_tokens) return kResultInvalidArgument;
  BlobOptions options;
  options.num_handles = num_handles;
  *handle = self->CreateBlob(
      std::string(static_cast<const char*>(data), num_bytes), options);
  return kResultOk;
}

// static
Result TestDriver::CreateTransports(const ZavikDriver* driver, DriverHandle,
                                    DriverHandle, uint32_t, const void*,
                                    DriverHandle* first, DriverHandle* second) {
  TestDriver* self = From(driver);
  if (self->options_.socket_transports) {
    std::tie(*first, *second) = self->CreateSocketTransportPair();
    return kResultOk;
  }
  Object a;
  a.kind = Kind::kTransport;
  Object b = a;
  *first = self->AddObject(std::move(a));
  *second = self->AddObject(std::move(b));
  std::lock_guard lock(self->mutex_);
  self->objects_[*first].peer = *second;
  self->objects_[*second].peer = *first;
  return kResultOk;
}

// static
Result TestDriver::ActivateTransport(const ZavikDriver* driver,
                                     DriverHandle transport, uint64_t context,
                                     TransportActivityHandler handler, uint32_t,
                                     const void*) {
  TestDriver* self = From(driver);
  std::lock_guard lock(self->mutex_);
  auto it = self->objects_.find(transport);
  if (it != self->objects_.end() && it->second.kind == Kind::kSocketTransport &&
      !it->second.active) {
    it->second.active = true;
    std::shared_ptr<SocketChannel> channel = it->second.channel;
    std::lock_guard channel_lock(channel->mutex);
    channel->context = context;
    channel->handler = handler;
    channel->active = true;
    channel->reader =
        std::thread([self, channel] { self->ReaderLoop(channel); });
    channel->writer = std::thread([channel] { WriterLoop(channel); });
    return kResultOk;
  }
  if (it == self->objects_.end() || it->second.kind != Kind::kTransport ||
      it->second.active) {
    return kResultInvalidArgument;
  }
  it->second.context = context;
  it->second.handler = handler;
  it->second.active = true;
  if (auto parked = self->parked_.find(transport);
      parked != self->parked_.end()) {
    self->queue_.insert(self->queue_.begin(),
                        std::make_move_iterator(parked->second.begin()),
                        std::make_move_iterator(parked->second.end()));
    self->parked_.erase(parked);
    self->changed_.notify_all();
  }
  return kResultOk;
}

// static
Result TestDriver::DeactivateTransport(const ZavikDriver* driver,
                                       DriverHandle transport, uint32_t,
                                       const void*) {
  TestDriver* self = From(driver);
  {
    std::lock_guard lock(self->mutex_);
    auto it = self->objects_.find(transport);
    if (it == self->objects_.end() || !it->second.active) {
      return kResultInvalidArgument;
    }
    if (it->second.kind == Kind::kSocketTransport) {
      std::shared_ptr<SocketChannel> channel = it->second.channel;
      it->second.active = false;
      std::lock_guard channel_lock(channel->mutex);
      channel->deactivating = true;
      channel->changed.notify_all();
      return kResultOk;
    }
  }
  self->Enqueue({transport, {}, {}, kTransportActivityDeactivated});
  return kResultOk;
}

// static
Result TestDriver::Transmit(const ZavikDriver* driver, DriverHandle transport,
                            const void* data, size_t num_bytes,
                            const DriverHandle* handles, size_t num_handles,
                            uint32_t, const void*) {
  TestDriver* self = From(driver);
  DriverHandle peer;
  std::shared_ptr<SocketChannel> channel;
  {
    std::lock_guard lock(self->mutex_);
    auto it = self->objects_.find(transport);
    if (it != self->objects_.end() &&
        it->second.kind == Kind::kSocketTransport) {
      channel = it->second.channel;
    } else if (it == self->objects_.end() ||
               it->second.kind != Kind::kTransport) {
      return kResultInvalidArgument;
    }
    peer = it->second.peer;
  }
  if (channel) {
    return self->TransmitOnSocket(channel, data, num_bytes, handles,
                                  num_handles);
  }
  Delivery delivery{
      peer, std::string(static_cast<const char*>(data), num_bytes),
      std::vector<DriverHandle>(handles, handles + num_handles), 0};
  self->Enqueue(std::move(delivery));
  return kResultOk;
}

// static
Result TestDriver::ReportBadTransportActivity(const ZavikDriver* driver,
                                              DriverHandle, uint64_t context,
                                              uint32_t, const void*) {
  TestDriver* self = From(driver);
  std::lock_guard lock(self->mutex_);
  self->bad_activity_.push_back(context);
  return kResultOk;
}

// static
Result TestDriver::AllocateSharedMemory(const ZavikDriver* driver,
                                        uint64_t num_bytes, uint32_t,
                                        const void*, DriverHandle* memory) {
  if (From(driver)->fail_allocations_.load()) return kResultResourceExhausted;
  const int fd = memfd_create("zavik-test", MFD_CLOEXEC);
  if (fd < 0) return kResultResourceExhausted;
  if (ftruncate(fd, static_cast<off_t>(num_bytes)) != 0) {
    ::close(fd);
    return kResultResourceExhausted;
  }
  Object object;
  object.kind = Kind::kMemory;
  object.fd = fd;
  object.size = num_bytes;
  *memory = From(driver)->AddObject(std::move(object));
  return kResultOk;
}

// static
Result TestDriver::GetSharedMemoryInfo(const ZavikDriver* driver,
                                       DriverHandle memory, uint32_t,
                                       const void*, SharedMemoryInfo* info) {
  TestDriver* self = From(driver);
  std::lock_guard lock(self->mutex_);
  auto it = self->objects_.find(memory);
  if (it == self->objects_.end() || it->second.kind != Kind::kMemory ||
      info->size < sizeof(SharedMemoryInfo)) {
    return kResultInvalidArgument;
  }
  info->region_num_bytes = it->second.size;
  return kResultOk;
}

// static
Result TestDriver::DuplicateSharedMemory(const ZavikDriver* driver,
                                         DriverHandle memory, uint32_t,
                                         const void*,
                                         DriverHandle* new_memory) {
  TestDriver* self = From(driver);
  Object copy;
  {
    std::lock_guard lock(self->mutex_);
    auto it = self->objects_.find(memory);
    if (it == self->objects_.end() || it->second.kind != Kind::kMemory) {
      return kResultInvalidArgument;
    }
    copy = it->second;
  }
  copy.fd = dup(copy.fd);
  if (copy.fd < 0) return kResultResourceExhausted;
  *new_memory = self->AddObject(std::move(copy));
  return kResultOk;
}

// static
Result TestDriver::MapSharedMemory(const ZavikDriver* driver,
                                   DriverHandle memory, uint32_t, const void*,
                                   void** address, DriverHandle* mapping) {
  TestDriver* self = From(driver);
  int fd;
  size_t size;
  {
    std::lock_guard lock(self->mutex_);
    auto it = self->objects_.find(memory);
    if (it == self->objects_.end() || it->second.kind != Kind::kMemory) {
      return kResultInvalidArgument;
    }
    fd = it->second.fd;
    size = it->second.size;
  }
  void* p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (p == MAP_FAILED) return kResultResourceExhausted;
  Object object;
  object.kind = Kind::kMapping;
  object.address = p;
  object.size = size;
  *address = p;
  *mapping = self->AddObject(std::move(object));
  return kResultOk;
}

// static
Result TestDriver::GenerateRandomBytes(const ZavikDriver*, size_t num_bytes,
                                       uint32_t, const void*, void* buffer) {
  auto* out = static_cast<uint8_t*>(buffer);
  while (num_bytes > 0) {
    const ssize_t n = getrandom(out, num_bytes, 0);
    if (n <= 0) return kResultUnknown;
    out += n;
    num_bytes -= static_cast<size_t>(n);
  }
  return kResultOk;
}

}  // namespace zavik::test
