/*
 * Wraps the entry table in string-based helpers for tests: GetString sizes a parcel with a first
 * Get before reading it, and the waiting helpers poll every 200 microseconds until a condition
 * holds or a timeout passes.
 */
#include "zavik/test/portal_util.h"

#include <thread>

namespace zavik::test {

namespace {
const ZavikApi* Api() { return GetZavikApi(); }
}  // namespace

Result PutString(Handle portal, const std::string& data,
                 std::vector<Handle> handles) {
  return Api()->table->Put(Api(), portal, data.data(), data.size(),
                           handles.data(), handles.size(), 0, nullptr);
}

Result GetString(Handle portal, std::string* data,
                 std::vector<Handle>* handles) {
  size_t num_bytes = 0;
  size_t num_handles = 0;
  // A first Get with no buffers learns the sizes: ResourceExhausted means a parcel waits, Ok means
  // it had neither bytes nor handles, and any other result, such as Unavailable, is returned as
  // is.
  Result result = Api()->table->Get(Api(), portal, 0, nullptr, nullptr,
                                    &num_bytes, nullptr, &num_handles, nullptr);
  if (result == kResultOk) {
    data->clear();
    if (handles) handles->clear();
  }
  if (result != kResultResourceExhausted) return result;
  data->assign(num_bytes, '\0');
  std::vector<Handle> received(num_handles);
  result =
      Api()->table->Get(Api(), portal, 0, nullptr, data->data(), &num_bytes,
                        received.data(), &num_handles, nullptr);
  if (handles) *handles = received;
  return result;
}

Result WaitAndGetString(Handle portal, std::string* data,
                        std::vector<Handle>* handles,
                        std::chrono::milliseconds timeout) {
  Result result = kResultUnavailable;
  WaitUntil(
      [&] {
        result = GetString(portal, data, handles);
        return result != kResultUnavailable;
      },
      timeout);
  return result;
}

uint32_t PortalStatusFlags(Handle portal) {
  PortalStatus status = {sizeof(status)};
  if (Api()->table->QueryPortalStatus(Api(), portal, 0, nullptr, &status) !=
      kResultOk) {
    // Every bit set, so any flag test on a failed query reads as true.
    return 0xFFFFFFFF;
  }
  return status.flags;
}

bool WaitUntil(const std::function<bool()>& condition,
               std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // The condition is checked before the deadline, so one that already holds returns at once even
    // with a zero timeout.
    if (condition()) return true;
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
}

Result CloseHandle(Handle handle) {
  return Api()->table->Close(Api(), handle, 0, nullptr);
}

}  // namespace zavik::test
