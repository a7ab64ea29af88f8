// The multimedia timer: its millisecond clock and period requests.
#ifndef WIN32_WINMM_TIMER_PERIOD_H_
#define WIN32_WINMM_TIMER_PERIOD_H_

#include <vector>

#include "win32/types.h"

namespace win32 {

using MMRESULT = UINT;
inline constexpr MMRESULT TIMERR_NOERROR = 0;
inline constexpr MMRESULT TIMERR_NOCANDO = 97;

// Milliseconds of the monotonic clock (GetTickCount's clock); wraps after
// 49.7 days.
DWORD timeGetTime();

// Requests of the system timer's period; recorded and granted.
// TIMERR_NOCANDO for a period of 0, or an end without a matching begin.
MMRESULT timeBeginPeriod(UINT period);
MMRESULT timeEndPeriod(UINT period);

// ---- For tests

// The timer periods currently requested, in order of request.
std::vector<UINT> ActiveTimerPeriodsForTesting();

}  // namespace win32

#endif  // WIN32_WINMM_TIMER_PERIOD_H_
