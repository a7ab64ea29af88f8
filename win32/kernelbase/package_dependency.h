// Package dependencies: a program's declaration that it uses a framework
// package, which the system then keeps installed while the dependency's
// lifetime artifact exists. No package is installed here: the calls check
// their arguments, hand out ids and record what they were asked, so tests
// can read it. The functions are exports of "kernelbase.dll", which is
// loaded from the start.
#ifndef WIN32_KERNELBASE_PACKAGE_DEPENDENCY_H_
#define WIN32_KERNELBASE_PACKAGE_DEPENDENCY_H_

#include <string>
#include <vector>

#include "win32/types.h"

namespace win32 {

// Major, minor, build and revision in 16 bits each, major highest.
struct PACKAGE_VERSION {
  ULONGLONG Version;
};

enum PackageDependencyProcessorArchitectures : INT {
  PackageDependencyProcessorArchitectures_None = 0,
};

enum PackageDependencyLifetimeKind : INT {
  PackageDependencyLifetimeKind_Process = 0,
  PackageDependencyLifetimeKind_FilePath = 1,
  PackageDependencyLifetimeKind_RegistryKey = 2,
};

enum CreatePackageDependencyOptions : INT {
  CreatePackageDependencyOptions_None = 0,
  CreatePackageDependencyOptions_DoNotVerifyDependencyResolution = 1,
  CreatePackageDependencyOptions_ScopeIsSystem = 2,
};

enum AddPackageDependencyOptions : INT {
  AddPackageDependencyOptions_None = 0,
  AddPackageDependencyOptions_PrependIfRankCollision = 1,
};

struct PACKAGEDEPENDENCY_CONTEXT__;
using PACKAGEDEPENDENCY_CONTEXT = PACKAGEDEPENDENCY_CONTEXT__*;

// Creates a dependency and returns its id in `id`, allocated from the
// process heap (the caller frees it with HeapFree). E_INVALIDARG without a
// family name or out pointer, or without an artifact for a file-path or
// registry lifetime; whatever SetTryCreatePackageDependencyResultForTesting
// set otherwise.
HRESULT TryCreatePackageDependency(
    void* user, LPCWSTR package_family_name, PACKAGE_VERSION min_version,
    PackageDependencyProcessorArchitectures architectures,
    PackageDependencyLifetimeKind lifetime_kind, LPCWSTR lifetime_artifact,
    CreatePackageDependencyOptions options, LPWSTR* id);
// Adds a created dependency to the process's package graph; the full name
// is allocated from the process heap. E_INVALIDARG for an unknown id.
HRESULT AddPackageDependency(LPCWSTR id, INT rank,
                             AddPackageDependencyOptions options,
                             PACKAGEDEPENDENCY_CONTEXT* context,
                             LPWSTR* package_full_name);
// E_INVALIDARG for an unknown id.
HRESULT DeletePackageDependency(LPCWSTR id);

// ---- Test controls
// One created dependency as it was asked for.
struct PackageDependencyRecord {
  std::u16string id;
  std::u16string package_family_name;
  ULONGLONG min_version = 0;
  INT architectures = 0;
  INT lifetime_kind = 0;
  std::u16string lifetime_artifact;
  INT options = 0;
  bool user_given = false;
};
// The dependencies this process created and has not deleted, oldest first.
std::vector<PackageDependencyRecord> PackageDependenciesForTesting();
// The result of the next TryCreatePackageDependency calls whose arguments
// are valid (S_OK: create); also forgets every dependency.
void ResetPackageDependenciesForTesting(HRESULT try_create_result = 0);

}  // namespace win32

#endif  // WIN32_KERNELBASE_PACKAGE_DEPENDENCY_H_
