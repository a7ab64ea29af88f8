// The driver objects other than the trap: shared buffers and their
// mappings, handles that travel as objects, the portal-and-buffer object,
// the handle bundle, the empty object and the transport, which is also the
// delegate of an operating-system channel.
#ifndef ZAVIK_DRIVER_DRIVER_OBJECT_KINDS_H_
#define ZAVIK_DRIVER_DRIVER_OBJECT_KINDS_H_

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "base/memory/platform_shared_memory_region.h"
#include "base/memory/scoped_refptr.h"
#include "base/memory/shared_memory_mapping.h"
#include "base/process/process.h"
#include "base/task/sequenced_task_runner.h"
#include "zavik/api.h"
#include "zavik/driver/channel_message.h"
#include "zavik/driver/driver_object_base.h"

namespace zavik::driver {

// One shared-memory region. Serialized as a 32-byte header (its size, the
// region's low 32 size bits, mode and a zero word, then the identifier's
// second and first words) and the region's handle.
class SharedBuffer : public DriverObject {
 public:
  static constexpr size_t kHeaderBytes = 32;

  explicit SharedBuffer(base::PlatformSharedMemoryRegion region)
      : region_(std::move(region)) {}

  const base::PlatformSharedMemoryRegion& region() const { return region_; }

  void Close() override { region_ = base::PlatformSharedMemoryRegion(); }
  bool IsSerializable() const override { return true; }
  bool GetSerializedDimensions(DriverObject* transmitter, size_t* num_bytes,
                               size_t* num_handles) override;
  // False for a region without a valid handle.
  bool Serialize(DriverObject* transmitter, std::span<uint8_t> data,
                 std::span<PlatformHandle> handles) override;

 private:
  base::PlatformSharedMemoryRegion region_;
};

// A mapping of a shared buffer and an address inside it.
class SharedBufferMapping : public DriverObject {
 public:
  SharedBufferMapping(std::unique_ptr<base::SharedMemoryMapping> mapping,
                      void* address)
      : mapping_(std::move(mapping)), address_(address) {}

  void* address() const { return address_; }

  void Close() override {
    address_ = nullptr;
    mapping_.reset();
  }

 private:
  std::unique_ptr<base::SharedMemoryMapping> mapping_;
  void* address_;
};

// A handle sent as an object of its own: eight bytes (the value 8) and the
// handle.
class TransmissiblePlatformHandle : public DriverObject {
 public:
  explicit TransmissiblePlatformHandle(PlatformHandle handle)
      : handle_(std::move(handle)) {}

  PlatformHandle& handle() { return handle_; }

  void Close() override { handle_.Close(); }
  bool IsSerializable() const override { return true; }
  bool GetSerializedDimensions(DriverObject*, size_t* num_bytes,
                               size_t* num_handles) override {
    *num_bytes = 8;
    *num_handles = 1;
    return true;
  }
  bool Serialize(DriverObject* transmitter, std::span<uint8_t> data,
                 std::span<PlatformHandle> handles) override;

 private:
  PlatformHandle handle_;
};

// A portal with a shared buffer that travels along with it, serialized as a
// 24-byte header (its size, mode, unit size, a zero word, position and
// length) followed by the buffer's form. It can be sent once.
class PortalAndBuffer : public DriverObject {
 public:
  static constexpr size_t kHeaderBytes = 24;

  PortalAndBuffer(uint32_t mode, uint64_t unit_size,
                  std::shared_ptr<RoutingHandleHolder> portal,
                  Ref<SharedBuffer> buffer, Ref<SharedBufferMapping> mapping,
                  uint64_t position, uint64_t length);
  ~PortalAndBuffer() override;

  void Close() override;
  bool IsSerializable() const override;
  bool GetSerializedDimensions(DriverObject* transmitter, size_t* num_bytes,
                               size_t* num_handles) override;
  bool Serialize(DriverObject* transmitter, std::span<uint8_t> data,
                 std::span<PlatformHandle> handles) override;

  void set_views(std::optional<std::span<uint8_t>> first,
                 std::optional<std::span<uint8_t>> second);

 private:
  mutable std::mutex lock_;
  const uint32_t mode_;
  const uint64_t unit_size_;
  std::shared_ptr<RoutingHandleHolder> portal_;
  Ref<SharedBuffer> buffer_;
  Ref<SharedBufferMapping> mapping_;
  const uint64_t position_;
  const uint64_t length_;
  std::optional<std::span<uint8_t>> first_view_;
  std::optional<std::span<uint8_t>> second_view_;
  bool sent_ = false;
};

// Seven routing-core handles held together; destroying the bundle closes
// them.
class HandleBundle : public DriverObject {
 public:
  explicit HandleBundle(uint64_t word, std::array<uint64_t, 7> handles = {});
  void Close() override {}
  uint64_t word() const { return word_; }

 private:
  const uint64_t word_;
  std::array<RoutingHandleHolder, 7> holders_;
};

class EmptyDriverObject : public DriverObject {
 public:
  void Close() override {}
};

// The driver's side of a link to another node: a driver object the core
// can send, and the delegate of the channel it runs on once active.
class Transport : public DriverObject, public ChannelDelegate {
 public:
  enum class NodeType : uint32_t { kBroker = 0, kNonBroker = 1 };
  static constexpr size_t kSerializedBytes = 8;

  // Given to the teardown callback when the transport goes.
  struct TeardownRecord {
    uint64_t size;
    uint64_t reserved;
    uint64_t kind;
  };
  static_assert(sizeof(TeardownRecord) == 24);
  using TeardownCallback = void (*)(void* context,
                                    const TeardownRecord* record);

  Transport(NodeType destination, base::Process remote_process,
            PlatformHandle inactive_endpoint, bool trusted_peer,
            bool second_trust);

  NodeType destination() const { return destination_; }
  bool trusted_peer() const { return trusted_peer_; }
  void set_teardown(TeardownCallback callback, void* context) {
    teardown_ = callback;
    teardown_context_ = context;
  }

  // Runs on |channel|: what it receives goes to |handler| with |listener|.
  // The transport keeps itself alive until the channel is destroyed.
  void Activate(Ref<Channel> channel, uint64_t listener,
                TransportActivityHandler handler,
                scoped_refptr<base::SequencedTaskRunner> task_runner);

  // DriverObject:
  void Close() override;
  bool IsSerializable() const override { return true; }
  bool GetSerializedDimensions(DriverObject* transmitter, size_t* num_bytes,
                               size_t* num_handles) override;
  bool Serialize(DriverObject* transmitter, std::span<uint8_t> data,
                 std::span<PlatformHandle> handles) override;

  // ChannelDelegate:
  bool ShouldKeepHandlesForTesting() override { return true; }
  void OnChannelMessage(const void* payload, size_t payload_size,
                        std::vector<PlatformHandle> handles,
                        Ref<RefCounted> companion) override;
  void OnChannelError(ChannelError error) override;
  void OnChannelDestroyed() override;

  // What the activity handler's options point at.
  struct ActivityOptions {
    uint64_t size;
    RefCounted* companion;
  };
  static_assert(sizeof(ActivityOptions) == 16);

 private:
  ~Transport() override;

  // Whether the remote process is this one, by pseudo-handle or by id.
  bool RemoteIsCurrent() const;
  // Whether the remote process's handle goes along when sent on
  // |transmitter|.
  bool SendsRemoteProcess(DriverObject* transmitter) const;

  struct QueuedMessage {
    std::vector<uint8_t> data;
    std::vector<PlatformHandle> handles;
  };

  const NodeType destination_;
  base::Process remote_process_;
  TeardownCallback teardown_ = nullptr;
  void* teardown_context_ = nullptr;
  const bool trusted_peer_;
  const bool second_trust_;
  PlatformHandle inactive_endpoint_;
  std::mutex lock_;
  Ref<Channel> channel_;
  std::vector<QueuedMessage> queue_;
  Ref<Transport> self_;
  scoped_refptr<base::SequencedTaskRunner> task_runner_;
  uint64_t listener_ = 0;
  TransportActivityHandler handler_ = nullptr;
};

}  // namespace zavik::driver

#endif  // ZAVIK_DRIVER_DRIVER_OBJECT_KINDS_H_
