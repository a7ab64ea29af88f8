/*
 * Holds the process's single record, constant-initialized so it exists before any constructor
 * runs.
 */
#include "deps/crashpad/client/crashpad_info.h"

namespace crashpad {

namespace {
constinit CrashpadInfo g_crashpad_info;
}  // namespace

// static
CrashpadInfo* CrashpadInfo::GetCrashpadInfo() { return &g_crashpad_info; }

}  // namespace crashpad
