// The run-time library's handlers for two programming errors it detects: an
// invalid parameter passed to a library function, and a call of a pure
// virtual function (an object used while it is built or torn down). Without
// a handler the library writes a line to standard error and aborts.
#ifndef WIN32_UCRT_CRT_HANDLERS_H_
#define WIN32_UCRT_CRT_HANDLERS_H_

#include <cstdint>

namespace win32 {

using _invalid_parameter_handler = void (*)(const char16_t* expression,
                                            const char16_t* function,
                                            const char16_t* file,
                                            unsigned int line,
                                            uintptr_t reserved);
using _purecall_handler = void (*)();

// Each returns the handler installed before (null: none).
_invalid_parameter_handler _set_invalid_parameter_handler(
    _invalid_parameter_handler handler);
_invalid_parameter_handler _get_invalid_parameter_handler();
_purecall_handler _set_purecall_handler(_purecall_handler handler);
_purecall_handler _get_purecall_handler();

// What a library function does on an invalid parameter: calls the handler
// (with no details), and returns when it returns, so that the function can
// fail with EINVAL; aborts when there is no handler.
void _invalid_parameter_noinfo();

}  // namespace win32

#endif  // WIN32_UCRT_CRT_HANDLERS_H_
