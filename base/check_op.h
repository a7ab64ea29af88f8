// Comparison checks (CHECK_EQ and the others, see check.h): on failure the
// line shows the expression and both operands, "a == b (3 vs. 4)".
#ifndef BASE_CHECK_OP_H_
#define BASE_CHECK_OP_H_

#include <cstddef>
#include <ostream>
#include <string_view>
#include <type_traits>

#include "base/check.h"

namespace logging {

// An operand's text as a heap string (delete[]), for
// CreateCheckOpLogMessageString.
char* CheckOpValueStr(int value);                 // "%d"
char* CheckOpValueStr(unsigned value);            // "%u"
char* CheckOpValueStr(long value);                // "%ld"
char* CheckOpValueStr(unsigned long value);       // "%lu"
char* CheckOpValueStr(long long value);           // "%lld"
char* CheckOpValueStr(unsigned long long value);  // "%llu"
char* CheckOpValueStr(double value);
char* CheckOpValueStr(const void* value);
char* CheckOpValueStr(std::nullptr_t value);
char* CheckOpValueStr(std::string_view value);

// "<expression> (<first> vs. <second>)" as a heap string (delete[]); takes
// and frees both operand strings. A null argument crashes.
char* CreateCheckOpLogMessageString(const char* expression, char* first,
                                    char* second);

namespace internal {

// The text of an operand that only an output stream can print.
char* StreamedCheckOpValueStr(void (*print)(std::ostream&, const void*),
                              const void* value);

// Chooses at compile time how an operand becomes text, trying in order: an enum as its underlying
// integer, then any CheckOpValueStr overload the value converts to, then operator<< on an ostream,
// and last the fixed text "(unprintable)". Per the tests, true selects an integer overload and
// gives "1", and char16_t u'"' gives "34".
template <typename T>
char* CheckOpValueStrOf(const T& value) {
  if constexpr (std::is_enum_v<T>) {
    // Tested first, so an enum with its own operator<< still prints as a number: Color::kRed = 2
    // gives "2".
    return CheckOpValueStr(static_cast<std::underlying_type_t<T>>(value));
  } else if constexpr (requires { CheckOpValueStr(value); }) {
    return CheckOpValueStr(value);
  } else if constexpr (requires(std::ostream & out) { out << value; }) {
    // The lambda captures nothing, so it converts to a plain function pointer; it restores T from
    // the void pointer, which keeps the out-of-line helper free of templates.
    return StreamedCheckOpValueStr(
        [](std::ostream& out, const void* v) {
          out << *static_cast<const T*>(v);
        },
        &value);
  } else {
    // A type with no overload and no operator<< still compiles; its operand shows as this fixed
    // text.
    return CheckOpValueStr(std::string_view("(unprintable)"));
  }
}

}  // namespace internal

// Defines CheckEQImpl through CheckGEImpl. Operands arrive by reference, so each is evaluated
// once, at the call site. A passing comparison returns nullptr and allocates nothing; a failing
// one returns the heap failure text, which the caller owns.
#define LOGGING_DEFINE_CHECK_OP_IMPL(name, op)                                \
  template <typename T, typename U>                                           \
  char* Check##name##Impl(const T& v1, const U& v2, const char* expression) { \
    if (v1 op v2) [[likely]]                                                  \
      return nullptr;                                                         \
    return CreateCheckOpLogMessageString(expression,                          \
                                         internal::CheckOpValueStrOf(v1),     \
                                         internal::CheckOpValueStrOf(v2));    \
  }
LOGGING_DEFINE_CHECK_OP_IMPL(EQ, ==)
LOGGING_DEFINE_CHECK_OP_IMPL(NE, !=)
LOGGING_DEFINE_CHECK_OP_IMPL(LT, <)
LOGGING_DEFINE_CHECK_OP_IMPL(LE, <=)
LOGGING_DEFINE_CHECK_OP_IMPL(GT, >)
LOGGING_DEFINE_CHECK_OP_IMPL(GE, >=)
#undef LOGGING_DEFINE_CHECK_OP_IMPL

}  // namespace logging

// |make_error| names the failure text as logging_check_op_text.
#define LOGGING_CHECK_OP_FUNCTION_IMPL(make_error, name, op, val1, val2)  \
  switch (0)                                                              \
  case 0:                                                                 \
  default:                                                                \
    if (char* const logging_check_op_text = ::logging::Check##name##Impl( \
            (val1), (val2), #val1 " " #op " " #val2);                     \
        !logging_check_op_text)                                           \
      [[likely]];                                                         \
    else                                                                  \
      (make_error).stream()

// Expands to one statement ending in the error's stream(), so text streamed after the macro is
// evaluated only when the check fails. Without a milestone the error is a CheckNoreturnError built
// from the failure text.
#define LOGGING_CHECK_OP(name, op, val1, val2)                                 \
  LOGGING_CHECK_OP_FUNCTION_IMPL(                                              \
      ::logging::CheckNoreturnError::CheckOp(logging_check_op_text), name, op, \
      val1, val2)
// With a milestone the error is a CheckError; in the tests M153 and below trap, while M154 and
// later log at ERROR and dump.
#define LOGGING_CHECK_OP_WITH_MILESTONE(name, op, val1, val2, milestone)      \
  LOGGING_CHECK_OP_FUNCTION_IMPL(                                             \
      ::logging::CheckError::CheckOp(logging_check_op_text, milestone), name, \
      op, val1, val2)

// __VA_OPT__ appends _WITH_MILESTONE only when an extra argument is given: CHECK_EQ(a, b,
// base::NotFatalUntil::M155) becomes LOGGING_CHECK_OP_WITH_MILESTONE(EQ, ==, a, b,
// base::NotFatalUntil::M155), while CHECK_EQ(a, b) stays LOGGING_CHECK_OP.
#define LOGGING_CHECK_OP_SELECT(name, op, val1, val2, ...) \
  LOGGING_CHECK_OP##__VA_OPT__(_WITH_MILESTONE)(           \
      name, op, val1, val2 __VA_OPT__(, ) __VA_ARGS__)

// The expression text is the stringified operands around the operator, so CHECK_EQ(a, b) with 3
// and 4 fails as "a == b (3 vs. 4)".
#define CHECK_EQ(val1, val2, ...) \
  LOGGING_CHECK_OP_SELECT(EQ, ==, val1, val2 __VA_OPT__(, ) __VA_ARGS__)
#define CHECK_NE(val1, val2, ...) \
  LOGGING_CHECK_OP_SELECT(NE, !=, val1, val2 __VA_OPT__(, ) __VA_ARGS__)
#define CHECK_LT(val1, val2, ...) \
  LOGGING_CHECK_OP_SELECT(LT, <, val1, val2 __VA_OPT__(, ) __VA_ARGS__)
#define CHECK_LE(val1, val2, ...) \
  LOGGING_CHECK_OP_SELECT(LE, <=, val1, val2 __VA_OPT__(, ) __VA_ARGS__)
#define CHECK_GT(val1, val2, ...) \
  LOGGING_CHECK_OP_SELECT(GT, >, val1, val2 __VA_OPT__(, ) __VA_ARGS__)
#define CHECK_GE(val1, val2, ...) \
  LOGGING_CHECK_OP_SELECT(GE, >=, val1, val2 __VA_OPT__(, ) __VA_ARGS__)

#if DCHECK_IS_ON()
// Unlike the CHECK forms, these take no milestone argument.
#define DCHECK_EQ(val1, val2) CHECK_EQ(val1, val2)
#define DCHECK_NE(val1, val2) CHECK_NE(val1, val2)
#define DCHECK_LT(val1, val2) CHECK_LT(val1, val2)
#define DCHECK_LE(val1, val2) CHECK_LE(val1, val2)
#define DCHECK_GT(val1, val2) CHECK_GT(val1, val2)
#define DCHECK_GE(val1, val2) CHECK_GE(val1, val2)
#else
// These defer to DCHECK on the plain comparison, so no operand text is built.
#define DCHECK_EQ(val1, val2) DCHECK((val1) == (val2))
#define DCHECK_NE(val1, val2) DCHECK((val1) != (val2))
#define DCHECK_LT(val1, val2) DCHECK((val1) < (val2))
#define DCHECK_LE(val1, val2) DCHECK((val1) <= (val2))
#define DCHECK_GT(val1, val2) DCHECK((val1) > (val2))
#define DCHECK_GE(val1, val2) DCHECK((val1) >= (val2))
#endif

#endif  // BASE_CHECK_OP_H_
