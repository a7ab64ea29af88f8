// A driver for tests: every slot of the driver table, with in-memory
// transports whose deliveries run on a thread of their own, shared memory
// over memfd, random bytes from the kernel, and "blob" objects that tests
// make and inspect.
#ifndef ZAVIK_TEST_TEST_DRIVER_H_
#define ZAVIK_TEST_TEST_DRIVER_H_

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "zavik/api.h"

namespace zavik::test {

class TestDriver {
 public:
  struct BlobOptions {
    // Serialize with null buffers answers 10 (aborted) on a transport: the
    // blob can be serialized but not sent on a transport directly.
    bool relay_only = false;
    // Serialize fails outright.
    bool unserializable = false;
    // Handles the serialized form carries.
    size_t num_handles = 1;
  };

  struct Options {
    // New transport pairs are Unix socket pairs that can cross processes
    // (shared memory and transports travel as descriptors); otherwise they
    // are in-memory pairs served by one delivery thread.
    bool socket_transports = false;
  };

  TestDriver();
  explicit TestDriver(Options options);
  TestDriver(const TestDriver&) = delete;
  TestDriver& operator=(const TestDriver&) = delete;
  ~TestDriver();

  const ZavikDriver* driver() const { return &shell_.driver; }

  DriverHandle CreateBlob(std::string payload, BlobOptions options);
  DriverHandle CreateBlob(std::string payload) {
    return CreateBlob(std::move(payload), BlobOptions());
  }
  // A handle of a plain token object, as a serialized blob carries them.
  DriverHandle CreateToken();
  std::optional<std::string> BlobPayload(DriverHandle handle);
  bool IsOpen(DriverHandle handle);
  // Closes a handle as the core would.
  Result CloseHandle(DriverHandle handle) {
    return Close(driver(), handle, 0, nullptr);
  }
  size_t num_open_objects();

  // Waits until every queued delivery has run.
  void WaitForIdle();
  // Results the core gave for delivered messages, in order.
  std::vector<Result> delivery_results();
  std::vector<uint64_t> bad_activity_reports();

  // While set, shared memory allocations fail.
  void set_fail_shared_memory_allocations(bool fail) {
    fail_allocations_.store(fail);
  }

  // A transport over one end of a connected Unix stream socket; the driver
  // takes the descriptor over.
  DriverHandle AdoptSocketTransport(int fd);
  // Two connected socket transports in this process.
  std::pair<DriverHandle, DriverHandle> CreateSocketTransportPair();

  // Injects raw activity on |transport|'s activated handler, as if the
  // peer had sent it (run on the calling thread).
  Result Deliver(DriverHandle transport, const void* data, size_t num_bytes,
                 const DriverHandle* handles, size_t num_handles,
                 uint32_t flags);

 private:
  enum class Kind {
    kBlob,
    kToken,
    kTransport,
    kMemory,
    kMapping,
    kSocketTransport,
    kDescriptor,
  };
  class SocketChannel;
  struct Object {
    Kind kind = Kind::kToken;
    std::string payload;
    BlobOptions blob;
    // Transports.
    DriverHandle peer = 0;
    uint64_t context = 0;
    TransportActivityHandler handler = nullptr;
    bool active = false;
    // Memory (a memfd), mappings and descriptors in transit.
    int fd = -1;
    std::shared_ptr<SocketChannel> channel;
    size_t size = 0;
    void* address = nullptr;
  };
  struct Delivery {
    DriverHandle transport;
    std::string bytes;
    std::vector<DriverHandle> handles;
    uint32_t flags;
  };
  struct Shell {
    ZavikDriver driver;
    TestDriver* self;
  };
  static TestDriver* From(const ZavikDriver* driver);
  DriverHandle AddDescriptor(int fd);
  // Under |mutex_|.
  void ForgetChannel(const std::shared_ptr<SocketChannel>& channel);
  int TakeDescriptor(DriverHandle handle);
  Result TransmitOnSocket(const std::shared_ptr<SocketChannel>& channel,
                          const void* data, size_t num_bytes,
                          const DriverHandle* handles, size_t num_handles);
  void ReaderLoop(std::shared_ptr<SocketChannel> channel);
  static void WriterLoop(std::shared_ptr<SocketChannel> channel);
  static void ReportDeactivationIfOwed(SocketChannel& channel);

  DriverHandle AddObject(Object object);
  void DeliveryLoop();
  void Enqueue(Delivery delivery);

  // The slots.
  static Result Close(const ZavikDriver*, DriverHandle, uint32_t, const void*);
  static Result Serialize(const ZavikDriver*, DriverHandle, DriverHandle,
                          uint32_t, const void*, void*, size_t*, DriverHandle*,
                          size_t*);
  static Result Deserialize(const ZavikDriver*, const void*, size_t,
                            const DriverHandle*, size_t, DriverHandle, uint32_t,
                            const void*, DriverHandle*);
  static Result CreateTransports(const ZavikDriver*, DriverHandle, DriverHandle,
                                 uint32_t, const void*, DriverHandle*,
                                 DriverHandle*);
  static Result ActivateTransport(const ZavikDriver*, DriverHandle, uint64_t,
                                  TransportActivityHandler, uint32_t,
                                  const void*);
  static Result DeactivateTransport(const ZavikDriver*, DriverHandle, uint32_t,
                                    const void*);
  static Result Transmit(const ZavikDriver*, DriverHandle, const void*, size_t,
                         const DriverHandle*, size_t, uint32_t, const void*);
  static Result ReportBadTransportActivity(const ZavikDriver*, DriverHandle,
                                           uint64_t, uint32_t, const void*);
  static Result AllocateSharedMemory(const ZavikDriver*, uint64_t, uint32_t,
                                     const void*, DriverHandle*);
  static Result GetSharedMemoryInfo(const ZavikDriver*, DriverHandle, uint32_t,
                                    const void*, SharedMemoryInfo*);
  static Result DuplicateSharedMemory(const ZavikDriver*, DriverHandle,
                                      uint32_t, const void*, DriverHandle*);
  static Result MapSharedMemory(const ZavikDriver*, DriverHandle, uint32_t,
                                const void*, void**, DriverHandle*);
  static Result GenerateRandomBytes(const ZavikDriver*, size_t, uint32_t,
                                    const void*, void*);

  static const ZavikDriverTable kTable;

  const Options options_;
  std::atomic<bool> fail_allocations_{false};
  Shell shell_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::map<DriverHandle, Object> objects_;
  DriverHandle next_handle_ = 1;
  std::deque<Delivery> queue_;
  // Deliveries for transports not yet activated.
  std::map<DriverHandle, std::vector<Delivery>> parked_;
  bool delivering_ = false;
  bool stopping_ = false;
  std::vector<Result> results_;
  std::vector<uint64_t> bad_activity_;
  std::thread thread_;
  std::vector<std::shared_ptr<SocketChannel>> channels_;
};

}  // namespace zavik::test

#endif  // ZAVIK_TEST_TEST_DRIVER_H_
