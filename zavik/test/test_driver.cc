#include "zavik/test/test_driver.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <tuple>

#include <sys/mman.h>
#include <sys/random.h>
#include <sys/socket.h>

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

struct FrameHeader {
  uint32_t num_bytes;
  uint32_t num_descriptors;
};

bool WriteAll(int fd, const uint8_t* data, size_t size) {
  while (size > 0) {
    const ssize_t n = send(fd, data, size, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

bool ReadAll(int fd, uint8_t* data, size_t size) {
  while (size > 0) {
    const ssize_t n = recv(fd, data, size, MSG_WAITALL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

// One end of a socket pair: a reader thread hands what arrives to the
// activated handler; a writer thread sends queued frames, so a handler that
// transmits never blocks on a full socket.
class TestDriver::SocketChannel {
 public:
  struct Frame {
    std::string bytes;
    std::vector<int> descriptors;
  };

  explicit SocketChannel(int fd) : fd(fd) {}
  ~SocketChannel() {
    for (Frame& frame : out) {
      for (int d : frame.descriptors) ::close(d);
    }
    if (fd >= 0) ::close(fd);
  }

  const int fd;
  std::mutex mutex;
  std::condition_variable changed;
  std::deque<Frame> out;
  bool active = false;
  bool deactivating = false;
  bool stopping = false;
  bool writer_done = false;
  uint64_t context = 0;
  TransportActivityHandler handler = nullptr;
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
  SocketChannel::Frame frame;
  for (size_t i = 0; i < num_handles; ++i) {
    const int fd = TakeDescriptor(handles[i]);
    if (fd < 0) {
      for (int d : frame.descriptors) ::close(d);
      return kResultInvalidArgument;
    }
    frame.descriptors.push_back(fd);
  }
  frame.bytes.assign(static_cast<const char*>(data), num_bytes);
  std::lock_guard lock(channel->mutex);
  if (channel->deactivating || channel->stopping) {
    for (int d : frame.descriptors) ::close(d);
    return kResultFailedPrecondition;
  }
  channel->out.push_back(std::move(frame));
  channel->changed.notify_all();
  return kResultOk;
}

// static
void TestDriver::WriterLoop(std::shared_ptr<SocketChannel> channel) {
  std::unique_lock lock(channel->mutex);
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
    SocketChannel::Frame frame = std::move(channel->out.front());
    channel->out.pop_front();
    lock.unlock();
    FrameHeader header = {static_cast<uint32_t>(frame.bytes.size()),
                          static_cast<uint32_t>(frame.descriptors.size())};
    iovec iov = {&header, sizeof(header)};
    alignas(cmsghdr) char
        control[CMSG_SPACE(sizeof(int) * kMaxDescriptorsPerFrame)];
    msghdr msg = {};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    if (!frame.descriptors.empty()) {
      msg.msg_control = control;
      msg.msg_controllen = CMSG_SPACE(sizeof(int) * frame.descriptors.size());
      cmsghdr* c = CMSG_FIRSTHDR(&msg);
      c->cmsg_level = SOL_SOCKET;
      c->cmsg_type = SCM_RIGHTS;
      c->cmsg_len = CMSG_LEN(sizeof(int) * frame.descriptors.size());
      std::memcpy(CMSG_DATA(c), frame.descriptors.data(),
                  sizeof(int) * frame.descriptors.size());
    }
    ssize_t n;
    do {
      n = sendmsg(channel->fd, &msg, MSG_NOSIGNAL);
    } while (n < 0 && errno == EINTR);
    bool ok = n >= 0;
    if (ok && static_cast<size_t>(n) < sizeof(header)) {
      ok = WriteAll(channel->fd, reinterpret_cast<uint8_t*>(&header) + n,
                    sizeof(header) - n);
    }
    if (ok) {
      ok = WriteAll(channel->fd,
                    reinterpret_cast<const uint8_t*>(frame.bytes.data()),
                    frame.bytes.size());
    }
    for (int d : frame.descriptors) ::close(d);
    lock.lock();
  }
  channel->writer_done = true;
  channel->changed.notify_all();
}

void TestDriver::ReaderLoop(std::shared_ptr<SocketChannel> channel) {
  const int fd = channel->fd;
  bool failed = false;
  for (;;) {
    FrameHeader header;
    alignas(cmsghdr) char
        control[CMSG_SPACE(sizeof(int) * kMaxDescriptorsPerFrame)];
    iovec iov = {&header, sizeof(header)};
    msghdr msg = {};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof(control);
    const ssize_t n = recvmsg(fd, &msg, MSG_WAITALL | MSG_CMSG_CLOEXEC);
    if (n < 0 && errno == EINTR) continue;
    std::vector<DriverHandle> handles;
    if (n == static_cast<ssize_t>(sizeof(header))) {
      for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
        if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
        const size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
        for (size_t i = 0; i < count; ++i) {
          int d;
          std::memcpy(&d, CMSG_DATA(c) + i * sizeof(int), sizeof(int));
          handles.push_back(AddDescriptor(d));
        }
      }
    }
    std::string bytes;
    bool ok = n == static_cast<ssize_t>(sizeof(header)) &&
              !(msg.msg_flags & MSG_CTRUNC);
    if (ok) {
      bytes.resize(header.num_bytes);
      ok = ReadAll(fd, reinterpret_cast<uint8_t*>(bytes.data()), bytes.size());
    }
    uint64_t context;
    TransportActivityHandler handler;
    {
      std::unique_lock lock(channel->mutex);
      if (channel->stopping) break;
      if (!ok) {
        if (!channel->deactivating) {
          failed = true;
        }
      }
      context = channel->context;
      handler = channel->handler;
    }
    if (!ok) {
      for (DriverHandle h : handles) Close(driver(), h, 0, nullptr);
      if (failed) {
        handler(context, nullptr, 0, nullptr, 0, kTransportActivityError,
                nullptr);
        std::unique_lock lock(channel->mutex);
        channel->changed.wait(
            lock, [&] { return channel->deactivating || channel->stopping; });
        if (channel->stopping) break;
      }
      {
        // The writer's last frames go out before the core lets go.
        std::unique_lock lock(channel->mutex);
        channel->changed.wait(
            lock, [&] { return channel->writer_done || channel->stopping; });
        if (channel->stopping) break;
      }
      handler(context, nullptr, 0, nullptr, 0, kTransportActivityDeactivated,
              nullptr);
      break;
    }
    const Result result = handler(context, bytes.data(), bytes.size(),
                                  handles.empty() ? nullptr : handles.data(),
                                  handles.size(), 0, nullptr);
    std::lock_guard lock(mutex_);
    results_.push_back(result);
  }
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
