// The calls that the lower tiers of base make into higher ones go through
// hooks, which base/tier_hooks.cc installs before main in every program
// that links base.
#ifndef BASE_TIER_HOOKS_H_
#define BASE_TIER_HOOKS_H_

namespace base {

// Installs every hook again, undoing a test's replacement of one.
void InstallTierHooks();

}  // namespace base

#endif  // BASE_TIER_HOOKS_H_
