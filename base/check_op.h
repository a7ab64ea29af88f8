// Comparison checks that print both operands on failure.
#ifndef BASE_CHECK_OP_H_
#define BASE_CHECK_OP_H_

#include <ostream>
#include <string>

#include "base/check.h"

namespace base::internal {

template <typename T>
void PrintCheckOperand(std::ostream& out, const T& value) {
  if constexpr (requires { out << value; }) {
    out << value;
  } else {
    out << "(unprintable)";
  }
}

template <typename A, typename B>
std::string* MakeCheckOpString(const A& a, const B& b, const char* text) {
  std::ostringstream out;
  out << text << " (";
  PrintCheckOperand(out, a);
  out << " vs. ";
  PrintCheckOperand(out, b);
  out << ")";
  return new std::string(out.str());
}

#define BASE_DEFINE_CHECK_OP(name, op)                                   \
  template <typename A, typename B>                                      \
  inline std::string* Check##name##Impl(const A& a, const B& b,          \
                                        const char* text) {              \
    if (a op b) [[likely]]                                               \
      return nullptr;                                                    \
    return MakeCheckOpString(a, b, text);                                \
  }
BASE_DEFINE_CHECK_OP(EQ, ==)
BASE_DEFINE_CHECK_OP(NE, !=)
BASE_DEFINE_CHECK_OP(LT, <)
BASE_DEFINE_CHECK_OP(LE, <=)
BASE_DEFINE_CHECK_OP(GT, >)
BASE_DEFINE_CHECK_OP(GE, >=)
#undef BASE_DEFINE_CHECK_OP

// Owns the failure text of a comparison; crashes with it when it is set.
class CheckOpResult {
 public:
  explicit CheckOpResult(std::string* text) : text_(text) {}
  ~CheckOpResult() { delete text_; }
  explicit operator bool() const { return text_ != nullptr; }
  const char* text() const { return text_->c_str(); }

 private:
  std::string* text_;
};

}  // namespace base::internal

#define BASE_CHECK_OP(name, op, a, b)                                        \
  if (::base::internal::CheckOpResult check_op_result{                      \
          ::base::internal::Check##name##Impl((a), (b), #a " " #op " " #b)}; \
      !check_op_result)                                                      \
    ;                                                                        \
  else                                                                       \
    ::base::internal::Voidify() &                                            \
        ::base::internal::CheckFailure(__FILE__, __LINE__, "")               \
                .stream()                                                    \
            << "Check failed: " << check_op_result.text() << ". "

#define CHECK_EQ(a, b) BASE_CHECK_OP(EQ, ==, a, b)
#define CHECK_NE(a, b) BASE_CHECK_OP(NE, !=, a, b)
#define CHECK_LT(a, b) BASE_CHECK_OP(LT, <, a, b)
#define CHECK_LE(a, b) BASE_CHECK_OP(LE, <=, a, b)
#define CHECK_GT(a, b) BASE_CHECK_OP(GT, >, a, b)
#define CHECK_GE(a, b) BASE_CHECK_OP(GE, >=, a, b)

#if DCHECK_IS_ON()
#define DCHECK_EQ(a, b) CHECK_EQ(a, b)
#define DCHECK_NE(a, b) CHECK_NE(a, b)
#define DCHECK_LT(a, b) CHECK_LT(a, b)
#define DCHECK_LE(a, b) CHECK_LE(a, b)
#define DCHECK_GT(a, b) CHECK_GT(a, b)
#define DCHECK_GE(a, b) CHECK_GE(a, b)
#else
#define DCHECK_EQ(a, b) DCHECK((a) == (b))
#define DCHECK_NE(a, b) DCHECK((a) != (b))
#define DCHECK_LT(a, b) DCHECK((a) < (b))
#define DCHECK_LE(a, b) DCHECK((a) <= (b))
#define DCHECK_GT(a, b) DCHECK((a) > (b))
#define DCHECK_GE(a, b) DCHECK((a) >= (b))
#endif

#endif  // BASE_CHECK_OP_H_
