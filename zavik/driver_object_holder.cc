/*
 * Owning wrappers around driver object handles, where every operation is a call through the
 * driver's function table. DriverObjectHolder closes its handle on reset and gives it up only
 * after a successful serialization. Calling Serialize with null buffers acts as a query, and the
 * result code tells what the object supports. DriverMemory wraps a holder for shared memory and
 * records its size, from the driver or from the allocation. Map yields a mapping of that size.
 */
#include "zavik/driver_object_holder.h"

#include "base/check.h"
#include "zavik/driver_transport.h"

namespace zavik {

DriverObjectHolder&
DriverObjectHolder::operator=(DriverObjectHolder&& other) noexcept {
  // Without this check, a self-move would close the very handle it then takes.
  if (this != &other) {
    reset();
    driver_ = other.driver_;
    // The source is left with 0, so its destructor closes nothing; its driver pointer is left as
    // is.
    handle_ = std::exchange(other.handle_, 0);
  }
  return *this;
}

void DriverObjectHolder::reset() {
  // Zeroed before Close so the handle is never closed twice; a zero handle calls nothing.
  if (DriverHandle handle = std::exchange(handle_, 0)) {
    driver_->table->Close(driver_, handle, 0, nullptr);
  }
}

bool DriverObjectHolder::IsSerializable() const {
  if (!is_valid()) return false;
  // With no transport and no buffers this is a query. Either accepted result counts as
  // serializable; any other, success included, does not.
  const Result result = driver_->table->Serialize(
      driver_, handle_, 0, 0, nullptr, nullptr, nullptr, nullptr, nullptr);
  return result == kResultResourceExhausted || result == kResultAborted;
}

bool DriverObjectHolder::CanTransmitOn(const DriverTransport& transport) const {
  if (!is_valid()) return false;
  const Result result = driver_->table->Serialize(
      driver_, handle_, transport.driver_object().handle(), 0, nullptr, nullptr,
      nullptr, nullptr, nullptr);
  // Only resource-exhausted counts here; unlike in IsSerializable, aborted means no.
  return result == kResultResourceExhausted;
}

bool DriverObjectHolder::GetSerializedDimensions(
    const DriverTransport& transport, size_t* num_bytes,
    size_t* num_handles) const {
  *num_bytes = 0;
  *num_handles = 0;
  // Both outputs were zeroed above, so an invalid holder or a failed query reports no sizes.
  if (!is_valid()) return false;
  const Result result = driver_->table->Serialize(
      driver_, handle_, transport.driver_object().handle(), 0, nullptr, nullptr,
      num_bytes, nullptr, num_handles);
  // Success is accepted alongside resource-exhausted.
  return result == kResultResourceExhausted || result == kResultOk;
}

bool DriverObjectHolder::Serialize(const DriverTransport& transport,
                                   std::span<uint8_t> data,
                                   std::span<DriverHandle> handles) {
  if (!is_valid()) return false;
  // Capacities go in and the used counts come back; empty spans are passed as null.
  size_t num_bytes = data.size();
  size_t num_handles = handles.size();
  const Result result = driver_->table->Serialize(
      driver_, handle_, transport.driver_object().handle(), 0, nullptr,
      data.empty() ? nullptr : data.data(), &num_bytes,
      handles.empty() ? nullptr : handles.data(), &num_handles);
  // On failure the holder keeps its handle; release() is called only after a successful
  // serialization.
  if (result != kResultOk) return false;
  release();
  return true;
}

DriverObjectHolder
DriverObjectHolder::Deserialize(const DriverTransport& transport,
                                std::span<const uint8_t> data,
                                std::span<const DriverHandle> handles) {
  const ZavikDriver* driver = transport.driver_object().driver();
  DriverHandle handle = 0;
  const Result result = driver->table->Deserialize(
      driver, data.empty() ? nullptr : data.data(), data.size(),
      handles.empty() ? nullptr : handles.data(), handles.size(),
      transport.driver_object().handle(), 0, nullptr, &handle);
  // A success that yields handle 0 is also treated as failure and returns an empty holder.
  if (result != kResultOk || handle == 0) return {};
  return DriverObjectHolder(driver, handle);
}

DriverMemory::DriverMemory(DriverObjectHolder memory) {
  if (!memory.is_valid()) return;
  // The size field is set first and the remaining field starts at 0.
  SharedMemoryInfo info = {sizeof(info), 0};
  const Result result = memory.driver()->table->GetSharedMemoryInfo(
      memory.driver(), memory.handle(), 0, nullptr, &info);
  if (result != kResultOk) return;  // |memory| closes its handle.
  memory_ = std::move(memory);
  size_ = info.region_num_bytes;
}

DriverMemory::DriverMemory(const ZavikDriver* driver, size_t num_bytes) {
  DriverHandle handle = 0;
  // A failure or a zero handle leaves this object invalid, with no handle held.
  if (driver->table->AllocateSharedMemory(driver, num_bytes, 0, nullptr,
                                          &handle) != kResultOk ||
      handle == 0) {
    return;
  }
  memory_ = DriverObjectHolder(driver, handle);
  size_ = num_bytes;
}

DriverMemory DriverMemory::Clone() const {
  // Cloning an invalid object is fatal.
  CHECK(is_valid());
  const ZavikDriver* driver = memory_.driver();
  DriverHandle handle = 0;
  if (driver->table->DuplicateSharedMemory(driver, memory_.handle(), 0, nullptr,
                                           &handle) != kResultOk ||
      handle == 0) {
    return {};
  }
  // Built through the holder constructor, so the clone's size comes from the driver, not from
  // size_.
  return DriverMemory(DriverObjectHolder(driver, handle));
}

DriverMemoryMapping DriverMemory::Map() const {
  if (!is_valid()) return {};
  const ZavikDriver* driver = memory_.driver();
  void* address = nullptr;
  DriverHandle mapping = 0;
  if (driver->table->MapSharedMemory(driver, memory_.handle(), 0, nullptr,
                                     &address, &mapping) != kResultOk ||
      address == nullptr) {
    // A null address counts as failure even when the call succeeds, and any mapping handle already
    // produced is closed before returning.
    if (mapping) driver->table->Close(driver, mapping, 0, nullptr);
    return {};
  }
  return DriverMemoryMapping(driver, mapping, address, size_);
}

}  // namespace zavik
