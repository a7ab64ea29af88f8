/*
 * Forwards running-image checks to an atomically stored query; with none set, IsRunningImage
 * answers false.
 */
#include "win32/running_image.h"

#include <atomic>

namespace win32 {

namespace {
std::atomic<RunningImageQuery> g_query{nullptr};
}  // namespace

void SetRunningImageQuery(RunningImageQuery query) { g_query.store(query); }

bool IsRunningImage(dev_t device, ino_t inode) {
  RunningImageQuery query = g_query.load();
  return query && query(device, inode);
}

}  // namespace win32
