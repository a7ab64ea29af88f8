/*
 * Reads the user level and then the machine level into separate product states, and hands out a
 * level's state only when a version was read.
 */
#include "installer/util/installation_state.h"

namespace installer {

InstallationState::InstallationState() = default;
InstallationState::~InstallationState() = default;

bool InstallationState::Initialize() {
  user_state_.Initialize(false);
  return system_state_.Initialize(true);
}

const ProductState*
InstallationState::GetProductState(bool system_level) const {
  const ProductState& state = system_level ? system_state_ : user_state_;
  return state.version() ? &state : nullptr;
}

}  // namespace installer
