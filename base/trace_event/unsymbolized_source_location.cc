/*
 * Maps code addresses to interned ids for unsymbolized locations. A holder stored in the
 * incremental state keeps the module cache and four intern tables: addresses, mappings, build ids
 * and path names. InternUnsymbolizedSourceLocation first finds the address's module. The first
 * time an address is seen, it writes the location entry. The first time a module is seen, it also
 * writes the mapping, build id and path entries into the packet's interned data. Each entry is
 * therefore written once per incremental state.
 */
#include "base/trace_event/unsymbolized_source_location.h"

#include <map>
#include <memory>
#include <string>
#include <unordered_map>

#include "base/profiler/module_cache.h"
#include "base/trace_event/interned_args.h"

namespace base::trace_event {

namespace {

// Kept with the tracing library's incremental state, so it is dropped, and
// its iids restart, whenever that state is cleared.
struct ModuleCacheHolder : perfetto::IncrementalState::UserData {
  ModuleCache module_cache;
  std::unordered_map<uintptr_t, uint64_t> unsymbolized_locations;
  std::map<const ModuleCache::Module*, uint64_t> mappings;
  std::unordered_map<std::string, uint64_t> build_ids;
  std::unordered_map<std::string, uint64_t> mapping_paths;
};

// Only its address matters: it is the unique key under which the holder is stored.
const char kModuleCacheHolderKey = 0;

ModuleCacheHolder* GetHolder(perfetto::EventContext& context) {
  perfetto::IncrementalState* state = context.GetIncrementalState();
  auto* holder = static_cast<ModuleCacheHolder*>(
      state->GetUserData(&kModuleCacheHolderKey));
  // The first use after the state is made or cleared creates an empty holder, whose tables hand
  // out iids from 1 again.
  if (!holder) {
    auto fresh = std::make_unique<ModuleCacheHolder>();
    holder = fresh.get();
    state->SetUserData(&kModuleCacheHolderKey, std::move(fresh));
  }
  return holder;
}

// The value's iid in |index| (count + 1 for a new one), and whether new.
template <typename Map, typename Key>
std::pair<uint64_t, bool> Intern(Map& index, const Key& key) {
  // emplace leaves an existing entry unchanged, so a repeated key gets its old iid. size()+1 is
  // evaluated before the insert, so the first key gets 1 and the second gets 2.
  auto [it, inserted] = index.emplace(key, index.size() + 1);
  return {it->second, inserted};
}

}  // namespace

ModuleCache* GetModuleCacheForTracing(perfetto::EventContext& context) {
  return &GetHolder(context)->module_cache;
}

std::optional<uint64_t>
InternUnsymbolizedSourceLocation(perfetto::EventContext& context,
                                 uintptr_t address) {
  ModuleCacheHolder* holder = GetHolder(context);
  const ModuleCache::Module* module =
      holder->module_cache.GetModuleForAddress(address);
  // An address in no known module returns nothing and leaves every table unchanged.
  if (!module) return std::nullopt;

  const auto [iid, is_new_location] =
      Intern(holder->unsymbolized_locations, address);
  // A known address was already written since the state was last cleared, so only its iid is
  // returned.
  if (!is_new_location) return iid;

  perfetto::ProtoMessage* interned_data = context.GetInternedData();
  // Two addresses in one module share one mapping. The build id and path tables are keyed by their
  // text, so mappings with equal build ids or paths also share those entries.
  const auto [mapping_id, is_new_mapping] = Intern(holder->mappings, module);
  if (is_new_mapping) {
    const std::string build_id = module->GetBuildId();
    const auto [build_id_iid, is_new_build_id] =
        Intern(holder->build_ids, build_id);
    if (is_new_build_id) {
      perfetto::ProtoMessage* entry =
          interned_data->BeginNested(kInternedBuildIds);
      entry->AppendVarInt(1, build_id_iid);
      entry->AppendString(2, build_id);
    }
    const std::string path = module->GetDebugBaseName().MaybeAsASCII();
    const auto [path_iid, is_new_path] = Intern(holder->mapping_paths, path);
    if (is_new_path) {
      perfetto::ProtoMessage* entry =
          interned_data->BeginNested(kInternedMappingPaths);
      entry->AppendVarInt(1, path_iid);
      entry->AppendString(2, path);
    }
    perfetto::ProtoMessage* mapping =
        interned_data->BeginNested(kInternedMappings);
    mapping->AppendVarInt(1, mapping_id);
    mapping->AppendVarInt(2, build_id_iid);
    mapping->AppendVarInt(7, path_iid);
  }

  perfetto::ProtoMessage* location =
      interned_data->BeginNested(kInternedUnsymbolizedSourceLocations);
  location->AppendVarInt(1, iid);
  location->AppendVarInt(2, mapping_id);
  // The offset is relative to the module base: 0x1050 in a module based at 0x1000 is written as
  // 0x50.
  location->AppendVarInt(3, address - module->GetBaseAddress());
  return iid;
}

}  // namespace base::trace_event
