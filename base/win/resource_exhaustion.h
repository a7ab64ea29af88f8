// What happens when the system runs out of a resource that the program
// cannot do without (memory for COM, a window class): by default an orderly
// stop, unless the process installed a handler for the time being.
#ifndef BASE_WIN_RESOURCE_EXHAUSTION_H_
#define BASE_WIN_RESOURCE_EXHAUSTION_H_

namespace base::win {

using OnResourceExhaustedFunction = void (*)();

// Installs the process-wide handler; null removes it.
void SetOnResourceExhaustedFunction(OnResourceExhaustedFunction handler);

// Calls the handler and returns when one is installed; otherwise writes a
// FATAL line, which stops the process.
void OnResourceExhausted();

}  // namespace base::win

#endif  // BASE_WIN_RESOURCE_EXHAUSTION_H_
