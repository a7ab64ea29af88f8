// The fuzz targets' property checks: a broken property ends the run as a
// crash, so that the fuzzer keeps the input.
#ifndef FUZZ_FUZZ_CHECK_H_
#define FUZZ_FUZZ_CHECK_H_

#include <cstdio>
#include <cstdlib>
#include <cstring>

#define FUZZ_CHECK(condition)                                                  \
  do {                                                                         \
    if (!(condition)) {                                                        \
      std::fprintf(stderr, "%s:%d: property broken: %s\n", __FILE__, __LINE__, \
                   #condition);                                                \
      std::abort();                                                            \
    }                                                                          \
  } while (false)

// For a property that a fault still open breaks, once the fault has a
// recorded input in fuzz/regressions/<target>/: a fuzzing run steps around
// every input that breaks it (the target returns 0 at once), so that the
// run goes on to find other faults instead of stopping at this one again;
// a replay of the recorded inputs (tools/fuzz.sh <target> regressions,
// which sets FUZZ_REPLAY=1) checks it as FUZZ_CHECK does, so the replay
// fails until the fault is mended. Only for LLVMFuzzerTestOneInput itself.
#define FUZZ_CHECK_OPEN_FAULT(condition)                                       \
  do {                                                                         \
    if (!(condition)) {                                                        \
      if (!::fuzz::IsReplay()) return 0;                                       \
      FUZZ_CHECK(condition);                                                   \
    }                                                                          \
  } while (false)

namespace fuzz {

// Whether this run replays recorded inputs (FUZZ_REPLAY set and not "0").
inline bool IsReplay() {
  static const bool replay = [] {
    const char* value = std::getenv("FUZZ_REPLAY");
    return value && *value && std::strcmp(value, "0") != 0;
  }();
  return replay;
}

}  // namespace fuzz

#endif  // FUZZ_FUZZ_CHECK_H_
