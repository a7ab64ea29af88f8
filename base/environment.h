// Access to the process environment with 8-bit (UTF-8) names and values.
#ifndef BASE_ENVIRONMENT_H_
#define BASE_ENVIRONMENT_H_

#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace base {

class Environment {
 public:
  virtual ~Environment();

  static std::unique_ptr<Environment> Create();

  // The value of |name|. An absent or empty value, or one too long for the
  // platform's buffer, is absent; then the name is tried once more with its
  // ASCII case flipped by its first letter (lower first letter: all upper;
  // upper first letter: all lower).
  virtual std::optional<std::string> GetVar(std::string_view name);
  virtual bool SetVar(std::string_view name, const std::string& value);
  virtual bool UnSetVar(std::string_view name);

  bool HasVar(std::string_view name);
};

}  // namespace base

#endif  // BASE_ENVIRONMENT_H_
