// Environment blocks for a child process: the parent's block and a copy
// with changes applied.
#ifndef BASE_PROCESS_ENVIRONMENT_BLOCK_H_
#define BASE_PROCESS_ENVIRONMENT_BLOCK_H_

#include <map>
#include <string>
#include <string_view>

namespace base {

// Environment variable names are compared without (ASCII) case, as the
// platform does, so "Path" and "PATH" are one variable.
struct EnvironmentNameLess {
  bool operator()(std::u16string_view a, std::u16string_view b) const;
  using is_transparent = void;
};

// Variables to set; an empty value removes the variable.
using EnvironmentMap =
    std::map<std::u16string, std::u16string, EnvironmentNameLess>;

// The process's environment as a block: "name=value" entries, each with its
// terminator, then a final terminator. Empty when there is no environment.
std::u16string GetEnvironmentBlock();

// A copy of |block| with |changes| applied: entries whose name is changed
// are dropped (in place order otherwise), then each change with a value is
// appended in the map's order. A change whose name holds "=" is left out
// (no variable can have such a name, and its entry would corrupt the
// block). A name or value holding a NUL stops the process.
std::u16string AlterEnvironment(std::u16string_view block,
                                const EnvironmentMap& changes);

}  // namespace base

#endif  // BASE_PROCESS_ENVIRONMENT_BLOCK_H_
