// What the tests of the layers above the platform layer may reach of its own
// machinery: the machine root, host paths of Windows paths, the simulated
// token's settings, fault injection, handle access masks and the layer's
// text conversion, the answers of dialogs and their journal. Code
// that is not a test never includes this.
#ifndef WIN32_TEST_MACHINE_ACCESS_H_
#define WIN32_TEST_MACHINE_ACCESS_H_

#include "win32/machine/dialog_answers.h"   // IWYU pragma: export
#include "win32/machine/fault_injection.h"  // IWYU pragma: export
#include "win32/machine/handle_table.h"     // IWYU pragma: export
#include "win32/machine/machine.h"          // IWYU pragma: export
#include "win32/machine/path_mapping.h"     // IWYU pragma: export
#include "win32/machine/text.h"             // IWYU pragma: export
#include "win32/machine/token.h"            // IWYU pragma: export

#endif  // WIN32_TEST_MACHINE_ACCESS_H_
