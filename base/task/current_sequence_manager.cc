/*
 * Keeps each thread's bound Manager in a thread_local pointer set through SetForCurrentThread. The
 * pump queries read the manager's pump type. IO registration goes through GetIOPump, which hands
 * back the bound pump only after confirming it is an IO pump. On a thread with no manager, both
 * pump queries are false and registration fails.
 */
#include "base/task/current_sequence_manager.h"

#include "base/message_loop/message_pump.h"
#include "base/message_loop/message_pump_win.h"

namespace base {

namespace {
// One per thread; null until a manager binds itself.
thread_local CurrentSequenceManager::Manager* g_manager = nullptr;

MessagePumpForIO* GetIOPump() {
  if (!CurrentSequenceManager::RunsIOPump()) return nullptr;
  // The cast depends on a kIO pump type meaning the bound pump is a MessagePumpForIO.
  return static_cast<MessagePumpForIO*>(g_manager->GetBoundPump());
}
}  // namespace

CurrentSequenceManager::Manager* CurrentSequenceManager::Get() {
  return g_manager;
}

void CurrentSequenceManager::SetForCurrentThread(Manager* manager) {
  g_manager = manager;
}

bool CurrentSequenceManager::RunsUIPump() {
  return g_manager != nullptr &&
         g_manager->GetPumpType() == MessagePumpType::kUI;
}

bool CurrentSequenceManager::RunsIOPump() {
  return g_manager != nullptr &&
         g_manager->GetPumpType() == MessagePumpType::kIO;
}

bool CurrentSequenceManager::RegisterIOHandler(win32::HANDLE file,
                                               IOHandler* handler) {
  MessagePumpForIO* pump = GetIOPump();
  return pump != nullptr && pump->RegisterIOHandler(file, handler);
}

bool CurrentSequenceManager::RegisterJobObject(win32::HANDLE job,
                                               IOHandler* handler) {
  MessagePumpForIO* pump = GetIOPump();
  return pump != nullptr && pump->RegisterJobObject(job, handler);
}

}  // namespace base
