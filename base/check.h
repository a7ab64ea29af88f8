// Checks of conditions that must hold. A failed check ends the process with
// a breakpoint trap; DCHECKs are compiled only into debug builds.
//
// CHECK(cond) << "optional text";
// DCHECK(cond);
// CHECK_EQ(a, b), CHECK_NE, CHECK_LT, CHECK_LE, CHECK_GT, CHECK_GE and the
// DCHECK_ forms print both operands.
#ifndef BASE_CHECK_H_
#define BASE_CHECK_H_

#include <sstream>
#include <string>

namespace base {

// Ends the process at once with a breakpoint trap.
[[noreturn]] inline void ImmediateCrash() {
  __builtin_trap();
}

namespace internal {

// Collects the text of a failed check and crashes when it goes away.
class CheckFailure {
 public:
  CheckFailure(const char* file, int line, const char* text);
  CheckFailure(const CheckFailure&) = delete;
  CheckFailure& operator=(const CheckFailure&) = delete;
  [[noreturn]] ~CheckFailure();

  std::ostream& stream() { return stream_; }

 private:
  const char* file_;
  int line_;
  std::ostringstream stream_;
};

// Swallows the stream expression of a check that passed.
struct Voidify {
  void operator&(std::ostream&) {}
};

}  // namespace internal
}  // namespace base

#define CHECK(condition)                                                   \
  (condition) ? (void)0                                                    \
              : ::base::internal::Voidify() &                              \
                    ::base::internal::CheckFailure(__FILE__, __LINE__,     \
                                                   "Check failed: " #condition \
                                                   ". ")                  \
                        .stream()

#define PCHECK(condition) CHECK(condition)

#if defined(NDEBUG)
#define DCHECK_IS_ON() 0
#define DCHECK(condition) CHECK(true || (condition))
#else
#define DCHECK_IS_ON() 1
#define DCHECK(condition) CHECK(condition)
#endif

#define NOTREACHED()                                                  \
  ::base::internal::Voidify() &                                       \
      ::base::internal::CheckFailure(__FILE__, __LINE__, "Check failed: false. ") \
          .stream()

#include "base/check_op.h"

#endif  // BASE_CHECK_H_
