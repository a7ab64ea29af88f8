#include "base/vlog.h"

#include "base/strings/string_number_conversions.h"
#include "base/strings/string_split.h"

namespace logging {

namespace {

bool IsSeparator(char c) { return c == '/' || c == '\\'; }

// The file's base name without its extension and without a trailing "-inl",
// so that foo.cc, foo.h and foo-inl.h are all module foo.
std::string_view GetModule(std::string_view file) {
  const size_t last_separator = file.find_last_of("/\\");
  std::string_view module = last_separator == std::string_view::npos
                                ? file
                                : file.substr(last_separator + 1);
  const size_t extension = module.rfind('.');
  module = module.substr(0, extension);
  constexpr std::string_view kInlSuffix = "-inl";
  if (module.ends_with(kInlSuffix)) module.remove_suffix(kInlSuffix.size());
  return module;
}

}  // namespace

VlogInfo::VlogInfo(std::string_view v_switch, std::string_view vmodule_switch,
                   int* min_log_level)
    : min_log_level_(min_log_level) {
  ParseVmodule(vmodule_switch);
  int vlog_level = 0;
  if (!v_switch.empty() && base::StringToInt(v_switch, &vlog_level)) {
    *min_log_level_ = -vlog_level;
  }
}

VlogInfo::~VlogInfo() = default;

void VlogInfo::ParseVmodule(std::string_view vmodule_switch) {
  base::StringViewPairs pairs;
  // Pieces without '=' still give a pattern (level 0); the split's result
  // only says whether every piece was well formed.
  base::SplitStringIntoKeyValuePairs(vmodule_switch, '=', ',', &pairs);
  for (const auto& [key, value] : pairs) {
    VmodulePattern pattern;
    pattern.pattern = std::string(key);
    // The parser's best effort counts also when it reports failure.
    base::StringToInt(value, &pattern.vlog_level);
    if (key.find_first_of("/\\") != std::string_view::npos)
      pattern.match_target = VmodulePattern::MATCH_FILE;
    vmodule_levels_.push_back(std::move(pattern));
  }
}

int VlogInfo::GetVlogLevel(std::string_view file) const {
  if (!vmodule_levels_.empty()) {
    const std::string_view module = GetModule(file);
    for (const VmodulePattern& pattern : vmodule_levels_) {
      const std::string_view target =
          pattern.match_target == VmodulePattern::MATCH_FILE ? file : module;
      if (MatchVlogPattern(target, pattern.pattern)) return pattern.vlog_level;
    }
  }
  return -*min_log_level_;
}

bool MatchVlogPattern(std::string_view string, std::string_view vlog_pattern) {
  size_t s = 0;
  size_t p = 0;
  // Where to resume after a mismatch: just past the last '*' of the pattern,
  // with the star swallowing one more character of the string.
  bool have_restart = false;
  size_t restart_p = 0;
  size_t restart_s = 0;
  while (s < string.size() || p < vlog_pattern.size()) {
    if (p < vlog_pattern.size()) {
      const char c = vlog_pattern[p];
      if (IsSeparator(c)) {
        if (s < string.size() && IsSeparator(string[s])) {
          ++s;
          ++p;
          continue;
        }
      } else if (c == '?') {
        if (s < string.size()) {
          ++s;
          ++p;
          continue;
        }
      } else if (c == '*') {
        have_restart = true;
        restart_p = p;
        restart_s = s + 1;
        ++p;
        continue;
      } else if (s < string.size() && string[s] == c) {
        ++s;
        ++p;
        continue;
      }
    }
    if (have_restart && restart_s <= string.size()) {
      p = restart_p;
      s = restart_s;
      continue;
    }
    return false;
  }
  return true;
}

}  // namespace logging
