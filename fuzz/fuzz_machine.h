// The fuzz targets' platform set-up: a machine of their own, as the unit
// tests have, so that no run ever reads or writes the user's machine.
#ifndef FUZZ_FUZZ_MACHINE_H_
#define FUZZ_FUZZ_MACHINE_H_

#include <string>

namespace fuzz {

// Creates a fresh machine root under the temporary folder and makes it this
// process's machine; it is removed when the process exits normally. Call it
// once, from LLVMFuzzerInitialize.
void UseTemporaryMachine();

// The host path of that machine root (empty before UseTemporaryMachine).
const std::string& MachineRoot();

}  // namespace fuzz

#endif  // FUZZ_FUZZ_MACHINE_H_
