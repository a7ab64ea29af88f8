#include "base/path_service.h"

#include <unordered_map>

#include "base/base_paths.h"
#include "base/check.h"
#include "base/files/file_util.h"
#include "base/synchronization/lock.h"

namespace base {

namespace {

struct Provider {
  PathService::ProviderFunc func;
  Provider* next;
  // Built-in records are not heap-allocated.
  bool is_static;
};

// The built-in chain: the source root from the environment, then the
// Windows folders, then the keys derived from others.
Provider g_base_provider = {PathProvider, nullptr, true};
Provider g_windows_provider = {PathProviderWin, &g_base_provider, true};
Provider g_source_root_provider = {SourceRootPathProvider, &g_windows_provider,
                                   true};

struct PathData {
  Lock lock;
  std::unordered_map<int, FilePath> cache;
  std::unordered_map<int, FilePath> overrides;
  Provider* providers = &g_source_root_provider;
};

PathData* GetPathData() {
  // Lives for the whole process: providers may run on any thread until the
  // very end.
  static PathData* const data = new PathData();
  return data;
}

}  // namespace

// static
bool PathService::Get(int key, FilePath* result) {
  PathData* const data = GetPathData();
  CHECK(result);

  // The current directory changes under the process's feet; never cache it.
  if (key == CURRENT_DIR) return GetCurrentDirectoryW(result);

  Provider* provider = nullptr;
  {
    AutoLock lock(data->lock);
    if (auto cached = data->cache.find(key); cached != data->cache.end()) {
      *result = cached->second;
      return true;
    }
    if (auto overridden = data->overrides.find(key);
        overridden != data->overrides.end()) {
      data->cache[key] = overridden->second;
      *result = overridden->second;
      return true;
    }
    provider = data->providers;
  }

  // Providers run without the lock: they ask the service for the keys they
  // derive from.
  FilePath path;
  for (; provider; provider = provider->next) {
    if (provider->func(key, &path)) break;
  }
  if (path.empty()) return false;

  if (path.ReferencesParent()) {
    path = MakeAbsoluteFilePath(path);
    if (path.empty()) return false;
  }
  *result = path;

  AutoLock lock(data->lock);
  data->cache[key] = std::move(path);
  return true;
}

// static
bool PathService::OverrideAndCreateIfNeeded(int key, const FilePath& path,
                                            bool is_absolute, bool create) {
  PathData* const data = GetPathData();

  if (create && !CreateDirectory(path)) return false;

  FilePath file_path = path;
  if (!is_absolute) {
    file_path = MakeAbsoluteFilePath(file_path);
    if (file_path.empty()) return false;
  }

  AutoLock lock(data->lock);
  // Any cached key may have been derived from this one.
  data->cache.clear();
  data->overrides[key] = std::move(file_path);
  return true;
}

// static
bool PathService::IsOverridden(int key) {
  PathData* const data = GetPathData();
  AutoLock lock(data->lock);
  return data->overrides.find(key) != data->overrides.end();
}

// static
void PathService::RegisterProvider(ProviderFunc func, int key_start,
                                   int key_end) {
  (void)key_start;
  (void)key_end;
  PathData* const data = GetPathData();
  CHECK(func);
  // Never freed: Get may be walking the chain on another thread.
  auto* provider = new Provider{func, nullptr, false};
  AutoLock lock(data->lock);
  provider->next = data->providers;
  data->providers = provider;
}

}  // namespace base
