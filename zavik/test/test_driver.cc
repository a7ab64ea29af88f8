#include "zavik/test/test_driver.h"

#include <fcntl.h>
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
#include "zavik/copy_bytes.h"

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

// The frame's payload is a RingSpan naming its bytes in the sender's ring.
constexpr uint32_t kFrameInRing = 1u << 31;
// One more descriptor follows the frame's own: the sender's ring, which
// replaces any earlier one.
constexpr uint32_t kFrameNewRing = 1u << 30;
constexpr uint32_t kDescriptorCountMask = 0xFFFF;

// Large frames do not pass through the socket: the sender copies their bytes
// into a ring of memory that both ends map and sends where they lie, and the
// receiver hands them to the handler in place. The ring starts with the
// position up to which the receiver is done, written by the receiver; the
// sender alone writes the bytes after it. A frame that does not fit in the
// free part of the ring goes over the socket as usual.
struct RingSpan {
  uint64_t position;  // Bytes written to the ring before this frame's.
  uint64_t num_bytes;
};
constexpr size_t kRingThreshold = 64 * 1024;
constexpr size_t kRingHeaderSize = 64;
// A small ring: its pages stay cached and mapped in the processor's tables
// from one pass to the next, which makes copies through it markedly cheaper
// than through a ring several times larger. A frame may take it whole.
constexpr size_t kRingCapacity = 4 << 20;
constexpr size_t kMaxRingFrame = kRingCapacity;
constexpr size_t kRingMappingSize = kRingHeaderSize + kRingCapacity;
constexpr unsigned kRingSeals = F_SEAL_SEAL | F_SEAL_SHRINK | F_SEAL_GROW;

// How long a sender waits for room in its ring before the frame goes over
// the socket instead.
constexpr auto kRingWait = std::chrono::milliseconds(50);

// The ring's header: the position up to which the receiver is done; a count
// the receiver raises each time it moves that position; and the number of
// senders sleeping until it does, for the receiver to wake.
std::atomic_ref<uint64_t> RingDonePosition(uint8_t* ring) {
  return std::atomic_ref<uint64_t>(*reinterpret_cast<uint64_t*>(ring));
}
std::atomic_ref<uint32_t> RingDoneCount(uint8_t* ring) {
  return std::atomic_ref<uint32_t>(*reinterpret_cast<uint32_t*>(ring + 8));
}
std::atomic_ref<uint32_t> RingSleepers(uint8_t* ring) {
  return std::atomic_ref<uint32_t>(*reinterpret_cast<uint32_t*>(ring + 12));
}

// The receiver's side: |done| bytes of the ring are free again.
void MarkRingDone(uint8_t* ring, uint64_t done) {
  RingDonePosition(ring).store(done, std::memory_order_release);
  RingDoneCount(ring).fetch_add(1);
  if (RingSleepers(ring).load() != 0) {
    syscall(SYS_futex, ring + 8, FUTEX_WAKE, INT_MAX, nullptr, nullptr, 0);
  }
}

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
// and hands each complete frame to the activated handler in place.
class TestDriver::SocketChannel {
 public:
  struct Frame {
    // The frame as it goes on the wire (header, then payload), or what is
    // left of it after a partial send.
    std::string bytes;
    // Go out with the first byte.
    std::vector<int> descriptors;
  };

  explicit SocketChannel(int fd) : fd(fd) {
    // Room for large frames in flight, so that the transmitting thread can
    // usually hand a frame over whole instead of queueing a copy of it.
    const int size = kSocketBufferSize;
    setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof(size));
  }
  ~SocketChannel() {
    for (Frame& frame : out) CloseAll(frame.descriptors);
    if (fd >= 0) ::close(fd);
    if (ring) munmap(ring, kRingMappingSize);
  }

  // Under |lock| (of |mutex|): copies |num_bytes| of |data| into the ring,
  // creating it on first use (its descriptor, for the peer, then goes to
  // |new_ring|). Waits a while for room, except on a thread that serves
  // transports; false when there is none.
  bool PlaceInRing(std::unique_lock<std::mutex>& lock, const void* data,
                   size_t num_bytes, RingSpan* span, int* new_ring) {
    if (!EnsureRing(new_ring)) return false;
    uint64_t start;
    // A ring just made has room: the frame that announces it is never
    // overtaken by one that uses it.
    if (*new_ring < 0 && !RoomInRing(num_bytes, &start) &&
        !t_serves_transports) {
      const auto deadline = std::chrono::steady_clock::now() + kRingWait;
      uint8_t* const shared = ring;
      RingSleepers(shared).fetch_add(1);
      for (;;) {
        const uint32_t count = RingDoneCount(shared).load();
        if (RoomInRing(num_bytes, &start)) break;
        const auto left = deadline - std::chrono::steady_clock::now();
        if (left <= std::chrono::steady_clock::duration::zero()) break;
        const auto ns =
            std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
        const timespec timeout = {static_cast<time_t>(ns / 1000000000),
                                  static_cast<long>(ns % 1000000000)};
        lock.unlock();
        syscall(SYS_futex, shared + 8, FUTEX_WAIT, count, &timeout, nullptr, 0);
        lock.lock();
        if (deactivating || stopping) break;
      }
      RingSleepers(shared).fetch_sub(1);
    }
    if (deactivating || stopping || !RoomInRing(num_bytes, &start)) {
      return false;
    }
    CopyBytes(ring + kRingHeaderSize + start % kRingCapacity, data, num_bytes);
    *span = {start, num_bytes};
    ring_write = start + num_bytes;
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

  // Under |mutex|: whether the ring has room for |num_bytes| more, and
  // where they start. The frame's bytes lie in one piece: one that would
  // run past the end starts again at the beginning, leaving the end unused.
  bool RoomInRing(size_t num_bytes, uint64_t* start) const {
    *start = ring_write;
    const size_t offset = *start % kRingCapacity;
    if (offset + num_bytes > kRingCapacity) *start += kRingCapacity - offset;
    const uint64_t done =
        RingDonePosition(ring).load(std::memory_order_acquire);
    return done <= ring_write && *start + num_bytes - done <= kRingCapacity;
  }

  const int fd;
  std::mutex mutex;
  std::condition_variable changed;
  std::deque<Frame> out;
  // The writer is sending frames it took from |out|: new frames queue
  // behind them.
  bool writing = false;
  bool active = false;
  bool deactivating = false;
  bool stopping = false;
  bool writer_done = false;
  uint64_t context = 0;
  TransportActivityHandler handler = nullptr;
  // The ring this end sends large frames through, with the position after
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
  RingSpan span;
  if (num_bytes >= kRingThreshold && num_bytes <= kMaxRingFrame) {
    int new_ring = -1;
    const bool placed =
        channel->PlaceInRing(lock, data, num_bytes, &span, &new_ring);
    if (new_ring >= 0) {
      // The peer learns of the ring with the first frame that follows.
      descriptors.push_back(new_ring);
      header.num_descriptors |= kFrameNewRing;
    }
    if (placed) {
      data = &span;
      num_bytes = sizeof(span);
      header.num_bytes = sizeof(span);
      header.num_descriptors |= kFrameInRing;
    }
  }
  if (channel->deactivating || channel->stopping) {
    CloseAll(descriptors);
    return kResultFailedPrecondition;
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
    channel->changed.wait(lock, [&] {
      return channel->stopping || channel->deactivating ||
             !channel->out.empty();
    });
    if (channel->stopping) break;
    if (channel->out.empty()) {
      shutdown(channel->fd, SHUT_RDWR);
      break;
    }
    frames.swap(channel->out);
    channel->writing = true;
    lock.unlock();
    // Frames without descriptors go out together, each batch in one call.
    while (!frames.empty() && !broken) {
      size_t count = 1;
      while (count < frames.size() && count < kMaxFramesPerWrite &&
             frames[count].descriptors.empty()) {
        ++count;
      }
      iovec iov[kMaxFramesPerWrite];
      for (size_t i = 0; i < count; ++i) {
        iov[i] = {frames[i].bytes.data(), frames[i].bytes.size()};
      }
      broken = !SendAll(channel->fd, iov, count, frames.front().descriptors);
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
  // The peer's ring, once it sent one.
  struct Ring {
    uint8_t* base = nullptr;
    ~Ring() {
      if (base) munmap(base, kRingMappingSize);
    }
  } ring;
  for (;;) {
    FrameHeader header = {};
    const bool has_header = end - begin >= sizeof(header);
    if (has_header) std::memcpy(&header, buffer.data() + begin, sizeof(header));
    const size_t frame_size = sizeof(header) + header.num_bytes;
    if (has_header && end - begin >= frame_size) {
      const uint32_t count = header.num_descriptors & kDescriptorCountMask;
      const bool in_ring = header.num_descriptors & kFrameInRing;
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
      }
      const uint8_t* payload = buffer.data() + begin + sizeof(header);
      size_t payload_size = header.num_bytes;
      RingSpan span = {};
      if (in_ring) {
        // Where the bytes lie comes from the peer: it must name a piece of
        // the ring.
        if (!ring.base || header.num_bytes != sizeof(span)) break;
        std::memcpy(&span, payload, sizeof(span));
        const size_t offset = span.position % kRingCapacity;
        if (span.num_bytes > kRingCapacity - offset) break;
        payload = ring.base + kRingHeaderSize + offset;
        payload_size = span.num_bytes;
      }
      std::vector<DriverHandle> handles;
      for (uint32_t i = 0; i < count; ++i) {
        handles.push_back(AddDescriptor(descriptors.front()));
        descriptors.pop_front();
      }
      uint64_t context;
      TransportActivityHandler handler;
      bool stopping;
      {
        std::lock_guard lock(channel->mutex);
        stopping = channel->stopping;
        context = channel->context;
        handler = channel->handler;
      }
      if (stopping) {
        for (DriverHandle h : handles) Close(driver(), h, 0, nullptr);
        CloseAll(descriptors);
        ReportDeactivationIfOwed(*channel);
        return;
      }
      const Result result = handler(context, payload, payload_size,
                                    handles.empty() ? nullptr : handles.data(),
                                    handles.size(), 0, nullptr);
      if (in_ring) {
        // The handler is done with the bytes: the sender may reuse them.
        MarkRingDone(ring.base, span.position + span.num_bytes);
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
  bool stopping;
  {
    std::lock_guard lock(channel->mutex);
    stopping = channel->stopping;
    failed = !channel->deactivating;
    context = channel->context;
    handler = channel->handler;
  }
  if (stopping) {
    ReportDeactivationIfOwed(*channel);
    return;
  }
  if (failed) {
    handler(context, nullptr, 0, nullptr, 0, kTransportActivityError, nullptr);
    std::unique_lock lock(channel->mutex);
    channel->changed.wait(
        lock, [&] { return channel->deactivating || channel->stopping; });
    if (!channel->deactivating) return;
  }
  {
    // The writer's last frames go out before the core lets go; a driver
    // that is going away sends nothing more, but still lets go.
    std::unique_lock lock(channel->mutex);
    channel->changed.wait(
        lock, [&] { return channel->writer_done || channel->stopping; });
  }
  handler(context, nullptr, 0, nullptr, 0, kTransportActivityDeactivated,
          nullptr);
}

// static
void TestDriver::ReportDeactivationIfOwed(SocketChannel& channel) {
  // The core keeps a transport it has deactivated until it hears so, even
  // from a driver that is going away.
  uint64_t context;
  TransportActivityHandler handler;
  {
    std::lock_guard lock(channel.mutex);
    if (!channel.deactivating) return;
    context = channel.context;
    handler = channel.handler;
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
    } else if (peer != self->objects_.end()) {
      // A far end not yet listening hears it after what was sent to it.
      self->parked_[object.peer].push_back(
          {object.peer, {}, {}, kTransportActivityError});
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
    // A description refused here gives its handles back to the driver, as
    // every other refusal does: the caller owns them no more.
    const auto refuse = [&] {
      for (size_t i = 0; i < num_handles; ++i) {
        Close(driver, handles[i], 0, nullptr);
      }
      return kResultInvalidArgument;
    };
    if (num_handles != 1) return refuse();
    if (kind == kTagLocalTransport) {
      *handle = handles[0];
      return kResultOk;
    }
    const int fd = self->TakeDescriptor(handles[0]);
    if (fd < 0) return refuse();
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
