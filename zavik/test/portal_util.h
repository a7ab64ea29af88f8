// Shorthands over the entry points for tests and test helper processes:
// putting and taking string parcels, and waiting for a condition that other
// threads or processes bring about.
#ifndef ZAVIK_TEST_PORTAL_UTIL_H_
#define ZAVIK_TEST_PORTAL_UTIL_H_

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "zavik/api.h"

namespace zavik::test {

Result PutString(Handle portal, const std::string& data,
                 std::vector<Handle> handles = {});
// Takes the next parcel whole.
Result GetString(Handle portal, std::string* data,
                 std::vector<Handle>* handles = nullptr);
// Polls |portal| until a parcel arrives or |timeout| passes.
Result
WaitAndGetString(Handle portal, std::string* data,
                 std::vector<Handle>* handles = nullptr,
                 std::chrono::milliseconds timeout = std::chrono::seconds(20));
uint32_t PortalStatusFlags(Handle portal);
// Polls |condition| until it holds or |timeout| passes.
bool WaitUntil(const std::function<bool()>& condition,
               std::chrono::milliseconds timeout = std::chrono::seconds(20));
Result CloseHandle(Handle handle);

}  // namespace zavik::test

#endif  // ZAVIK_TEST_PORTAL_UTIL_H_
