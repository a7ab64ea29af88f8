// The verbose levels chosen by the switches "v" (one level for the whole
// process) and "vmodule" (levels per source module or path pattern, e.g.
// "render*=2,foo/bar=1").
#ifndef BASE_VLOG_H_
#define BASE_VLOG_H_

#include <string>
#include <string_view>
#include <vector>

namespace logging {

class VlogInfo {
 public:
  // |min_log_level| is the process's minimum severity, which a valid
  // |v_switch| sets to minus its value.
  VlogInfo(std::string_view v_switch, std::string_view vmodule_switch,
           int* min_log_level);
  VlogInfo(const VlogInfo&) = delete;
  VlogInfo& operator=(const VlogInfo&) = delete;
  ~VlogInfo();

  // The level for |file|, the source path as the compiler wrote it: the
  // level of the first matching pattern, else minus the minimum severity.
  int GetVlogLevel(std::string_view file) const;

 private:
  struct VmodulePattern {
    enum MatchTarget { MATCH_MODULE, MATCH_FILE };
    std::string pattern;
    int vlog_level = 0;
    MatchTarget match_target = MATCH_MODULE;
  };

  void ParseVmodule(std::string_view vmodule_switch);

  std::vector<VmodulePattern> vmodule_levels_;
  int* const min_log_level_;
};

// Wildcard match: '*' any run (also empty), '?' one character, and '/' or
// '\' in the pattern either separator in |string|. Case-sensitive otherwise.
bool MatchVlogPattern(std::string_view string, std::string_view vlog_pattern);

}  // namespace logging

#endif  // BASE_VLOG_H_
