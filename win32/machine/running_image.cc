#include "win32/machine/running_image.h"

#include <atomic>

#include "win32/machine/process_table.h"

namespace win32 {

namespace {
// The machine's process table answers unless a test put in its own query.
std::atomic<RunningImageQuery> g_query{
    &process_table::IsImageOfRunningProcess};
}  // namespace

void SetRunningImageQuery(RunningImageQuery query) { g_query.store(query); }

bool IsRunningImage(dev_t device, ino_t inode) {
  RunningImageQuery query = g_query.load();
  return query && query(device, inode);
}

}  // namespace win32
