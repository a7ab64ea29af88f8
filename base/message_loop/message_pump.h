// The innermost loop of a thread that runs tasks: it asks its delegate for
// work, lets it do idle work, and sleeps until new work is scheduled or the
// next delayed task is due. Pumps are made by MessagePump::Create.
#ifndef BASE_MESSAGE_LOOP_MESSAGE_PUMP_H_
#define BASE_MESSAGE_LOOP_MESSAGE_PUMP_H_

#include <cstdint>
#include <memory>

#include "base/time/time.h"
#include "win32/types.h"

namespace base {

enum class MessagePumpType : int32_t {
  kDefault = 0,
  kUI = 1,
  // Reserved for a caller-supplied pump; creating it stops the process.
  kCustom = 2,
  kIO = 3,
};

// Implemented by the users of the IO pump.
class IOHandler {
 public:
  // |context| is the overlapped pointer of the completed operation; |error|
  // is 0 on success, else the operation's Windows error.
  virtual void OnIOCompleted(void* context, uint32_t bytes_transferred,
                             uint32_t error) = 0;

 protected:
  virtual ~IOHandler() = default;
};

// Reaches the IO pump of the current thread.
class IOWatcher {
 public:
  virtual ~IOWatcher() = default;
  virtual bool RegisterIOHandler(win32::HANDLE file, IOHandler* handler) = 0;
  virtual bool RegisterJobObject(win32::HANDLE job, IOHandler* handler) = 0;
};

class MessagePump {
 public:
  // The delegate's report after doing work.
  struct NextWorkInfo {
    // Null: more work is ready now; Max: no delayed work.
    TimeTicks delayed_run_time;
    TimeDelta leeway;
    // The delegate's latest reading of the clock, null when it has none.
    TimeTicks recent_now;

    bool is_immediate() const { return delayed_run_time.is_null(); }
    bool has_no_delayed_work() const { return delayed_run_time.is_max(); }
  };

  // Implemented by the thread's task controller.
  class Delegate {
   public:
    virtual ~Delegate() = default;
    virtual NextWorkInfo DoWork() = 0;
    virtual void DoIdleWork() = 0;
    virtual void BeforeWait() {}
    virtual void BeginNativeWork() {}
    virtual int32_t RunDepth() { return 0; }
    virtual void OnBeginWorkItem() {}
    virtual void OnEndWorkItem(int32_t run_depth) { (void)run_depth; }
  };

  MessagePump();
  MessagePump(const MessagePump&) = delete;
  MessagePump& operator=(const MessagePump&) = delete;
  virtual ~MessagePump();

  // Creates a pump of |type|; kCustom stops the process. A pump that cannot
  // be set up (no completion port for the IO pump) comes back null.
  static std::unique_ptr<MessagePump> Create(MessagePumpType type);

  virtual void Run(Delegate* delegate) = 0;
  virtual void Quit() = 0;
  // Any thread.
  virtual void ScheduleWork() = 0;
  virtual void ScheduleDelayedWork(const NextWorkInfo& next_work_info) = 0;
  virtual TimeTicks AlignDelayedRunTime(TimeTicks earliest, TimeTicks run_time,
                                        TimeTicks latest);
  // True when the pump itself keeps tasks running in native nested loops.
  virtual bool HandleNestedNativeLoop(bool application_tasks_allowed);
  virtual IOWatcher* GetIOWatcher();

  static TimeDelta GetLeeway();
  // Process-wide timing: bit 0 aligns delayed wake-ups, the rest is the
  // leeway in milliseconds. For tests and embedders.
  static void SetTimingSettingForTesting(uint64_t setting);
  static uint64_t GetTimingSetting();

  void set_busy_wait_target(TimeDelta target) { busy_wait_target_ = target; }
  TimeDelta busy_wait_target() const { return busy_wait_target_; }

 private:
  TimeDelta busy_wait_target_;
  std::unique_ptr<IOWatcher> io_watcher_;
};

// How many whole milliseconds to wait for |delayed_run_time|: INFINITE for
// no delayed work, 0 when it is due, INFINITE when it does not fit.
win32::DWORD GetSleepTimeoutMs(TimeTicks delayed_run_time, TimeTicks now);

}  // namespace base

#endif  // BASE_MESSAGE_LOOP_MESSAGE_PUMP_H_
