#include "zavik/test/test_driver.h"

#include <unistd.h>

#include <cstring>

#include <sys/mman.h>
#include <sys/random.h>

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

TestDriver::TestDriver() : shell_{{&kTable}, this} {
  thread_ = std::thread([this] { DeliveryLoop(); });
}

TestDriver::~TestDriver() {
  {
    std::unique_lock lock(mutex_);
    stopping_ = true;
    changed_.notify_all();
  }
  thread_.join();
  for (auto& [handle, object] : objects_) {
    if (object.kind == Kind::kMapping) munmap(object.address, object.size);
    if (object.fd >= 0) ::close(object.fd);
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
    if (!handler) continue;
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
  if (object.kind == Kind::kMapping) munmap(object.address, object.size);
  if (object.fd >= 0) ::close(object.fd);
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
    if (it == self->objects_.end() || it->second.kind != Kind::kBlob) {
      return kResultInvalidArgument;
    }
    options = it->second.blob;
    payload = it->second.payload;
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
  if (it == self->objects_.end() || it->second.kind != Kind::kTransport ||
      it->second.active) {
    return kResultInvalidArgument;
  }
  it->second.context = context;
  it->second.handler = handler;
  it->second.active = true;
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
  {
    std::lock_guard lock(self->mutex_);
    auto it = self->objects_.find(transport);
    if (it == self->objects_.end() || it->second.kind != Kind::kTransport) {
      return kResultInvalidArgument;
    }
    peer = it->second.peer;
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
