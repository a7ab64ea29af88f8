/*
 * Decides which providers and which allocator dump names may appear in background-level dumps.
 * Both lists are sorted at compile time, so each lookup is a binary search for an exact string.
 * Dump names are normalized first: each "0x" and the hex digits after it become "0x?", so rows
 * containing "0x?" stand for any address. Names under global/ or shared_memory/ skip the list and
 * are accepted only when the rest is hex digits.
 */
#include "base/trace_event/memory_infra_background_allowlist.h"

#include <algorithm>
#include <array>

namespace base::trace_event {

namespace {

// consteval forces the sort to run during compilation, so the rows can be written in any order and
// still end up searchable.
template <size_t N>
consteval std::array<std::string_view, N>
Sorted(std::array<std::string_view, N> rows) {
  std::sort(rows.begin(), rows.end());
  return rows;
}

// Sorted in byte order when built, so lookups can search.
constexpr auto kProviderAllowlist = Sorted(std::to_array<std::string_view>({
    "AXPlatformNode",
    "AXPlatformNodeWin",
    "AutocompleteController",
    "BlobStorageContext",
    "Canvas",
    "ClientDiscardableSharedMemoryManager",
    "ContextProviderCommandBuffer",
    "DOMStorage",
    "DevTools",
    "DevtoolsDurableMessageCollectorManager",
    "DiscardableSharedMemoryManager",
    "DownloadService",
    "ExtensionFunctions",
    "FontCaches",
    "FrameEvictionManager",
    "HistoryReport",
    "IPCChannel",
    "InMemoryURLIndex",
    "IndexedDBBackingStore",
    "IndexedDBFactoryImpl",
    "LevelDB",
    "LeveldbValueStore",
    "LocalStorage",
    "LocalStorageSqlite",
    "MadvFreeDiscardableMemoryAllocator",
    "Malloc",
    "ManualFillingCache",
    "MemoryCache",
    "RuvaHandleTable",
    "RuvaLevelDB",
    "RuvaMessages",
    "Corvane",
    "Corvane.AddressSpace",
    "ProcessMemoryMetrics",
    "SessionStorageSqlite",
    "SharedContextState",
    "SharedImageManager",
    "SharedMemoryTracker",
    "Sql",
    "TabRestoreServiceHelper",
    "TextureOwnerURLRequestContext",
    "WebGL",
    "WebMediaPlayer_MainThread",
    "WebMediaPlayer_MediaThread",
    "cc::ResourcePool",
    "gpu::BufferManager",
    "gpu::RenderbufferManager",
    "gpu::ServiceDiscardableManager",
    "gpu::ServiceTransferCache",
    "gpu::SharedImageStub",
    "gpu::TextureManager",
    "hibernated_canvas",
    "vulkan",
}));

// Rows are names as they look after NormalizeMemoryDumpNameForBackground, so
// "webgl/context_0x7f00" is looked up as "webgl/context_0x?". A match must be exact after
// normalizing, so a child of an allowed dump needs a row of its own.
constexpr auto kAllocatorDumpNameAllowlist =
    Sorted(std::to_array<std::string_view>({
        "accessibility/ax_platform_node",
        "accessibility/ax_platform_win_dormant_node",
        "accessibility/ax_platform_win_ghost_node",
        "accessibility/ax_platform_win_live_node",
        "canvas/hibernated",
        "cc/tile_memory/provider_0x?",
        "components/download/controller_0x?",
        "devtools/durable_message_collectors",
        "devtools/file_watcher_0x?",
        "discardable",
        "discardable/child_0x?",
        "extensions/functions",
        "extensions/value_store/"
        "Extensions.Database.Open.OriginManagedConfiguration/0x?",
        "extensions/value_store/Extensions.Database.Open.Rules/0x?",
        "extensions/value_store/Extensions.Database.Open.Scripts/0x?",
        "extensions/value_store/Extensions.Database.Open.Settings/0x?",
        "extensions/value_store/Extensions.Database.Open.State/0x?",
        "extensions/value_store/Extensions.Database.Open.WebAppsLockScreen/0x?",
        "extensions/value_store/Extensions.Database.Open/0x?",
        "extensions/value_store/Extensions.Database.Restore/0x?",
        "extensions/value_store/Extensions.Database.Value.Restore/0x?",
        "font_caches/font_platform_data_cache",
        "font_caches/shape_caches",
        "frame_evictor",
        "gpu/command_buffer_memory/buffer_0x?",
        "gpu/discardable_cache/cache_0x?",
        "gpu/discardable_cache/cache_0x?/avg_image_size",
        "gpu/gl/buffers/context_group_0x?",
        "gpu/gl/renderbuffers/context_group_0x?",
        "gpu/gl/textures/context_group_0x?",
        "gpu/mapped_memory/manager_0x?",
        "gpu/media_texture_owner_0x?",
        "gpu/shared_images",
        "gpu/transfer_buffer_memory/buffer_0x?",
        "gpu/transfer_cache/cache_0x?",
        "gpu/transfer_cache/cache_0x?/avg_image_size",
        "gpu/vulkan/vma_allocator_0x?",
        "history/delta_file_service/leveldb_0x?",
        "history/usage_reports_buffer/leveldb_0x?",
        "leveldatabase",
        "leveldatabase/block_cache/browser",
        "leveldatabase/block_cache/in_memory",
        "leveldatabase/block_cache/unified",
        "leveldatabase/block_cache/web",
        "leveldatabase/db_0x?",
        "leveldatabase/db_0x?/block_cache",
        "leveldatabase/memenv_0x?",
        "malloc",
        "malloc/allocated_objects",
        "malloc/extreme_lud",
        "malloc/extreme_lud/large_objects",
        "malloc/extreme_lud/small_objects",
        "malloc/metadata_fragmentation_caches",
        "malloc/partitions",
        "malloc/partitions/aligned",
        "malloc/partitions/allocator",
        "malloc/partitions/allocator/scheduler_loop_quarantine",
        "malloc/partitions/allocator/thread_cache",
        "malloc/partitions/allocator/thread_cache/main_thread",
        "malloc/partitions/leaked",
        "malloc/partitions/original",
        "malloc/sys_malloc",
        "malloc/win_heap",
        "media/webmediaplayer/audio/player_0x?",
        "media/webmediaplayer/data_source/player_0x?",
        "media/webmediaplayer/demuxer/player_0x?",
        "media/webmediaplayer/player_0x?",
        "media/webmediaplayer/video/player_0x?",
        "ruva",
        "ruva/data_pipe_consumer",
        "ruva/data_pipe_producer",
        "ruva/invitation",
        "ruva/message_pipe",
        "ruva/messages",
        "ruva/platform_handle",
        "ruva/queued_ipc_channel_message/0x?",
        "ruva/shared_buffer",
        "ruva/unknown",
        "ruva/watcher",
        "corvane/address_space",
        "corvane/allocated_objects",
        "corvane/partitions",
        "corvane/partitions/array_buffer",
        "corvane/partitions/buffer",
        "corvane/partitions/buffer/",
        "corvane/partitions/buffer/scheduler_loop_quarantine",
        "corvane/partitions/buffer/thread_cache",
        "corvane/partitions/buffer/thread_cache/main_thread",
        "corvane/partitions/fast_malloc",
        "corvane/partitions/layout",
        "passwords/manual_filling_controller/0x?",
        "site_storage/blob_storage/0x?",
        "site_storage/indexed_db/database_engine_0x?",
        "site_storage/indexed_db/database_engine_0x?/sqlite_db_0x?",
        "site_storage/indexed_db/in_flight_0x?",
        "site_storage/indexed_db/memenv_0x?",
        "site_storage/local_storage/0x?/cache_size",
        "site_storage/localstorage/0x?/cache_size",
        "site_storage/localstorage/0x?/leveldb",
        "site_storage/localstorage/0x?/sqlite",
        "site_storage/localstorage/sqlite/db_0x?",
        "site_storage/session_storage/0x?",
        "site_storage/session_storage/0x?/cache_size",
        "site_storage/sessionstorage/0x?/leveldb",
        "site_storage/sessionstorage/0x?/sqlite",
        "site_storage/sessionstorage/sqlite/db_0x?",
        "sqlite",
        "tab_restore/service_helper_0x?/entries",
        "tab_restore/service_helper_0x?/entries/group_0x?",
        "tab_restore/service_helper_0x?/entries/split_0x?",
        "tab_restore/service_helper_0x?/entries/tab_0x?",
        "tab_restore/service_helper_0x?/entries/window_0x?",
        "tracing/heap_profiler_malloc/AllocationRegister",
        "tracing/heap_profiler_corvane/AllocationRegister",
        "ui/resource_manager_0x?/default_resource/0x?",
        "ui/resource_manager_0x?/tinted_resource",
        "web_cache/CSS stylesheet_resources",
        "web_cache/Code_cache",
        "web_cache/Encoded_size_duplicated_in_data_urls",
        "web_cache/Font_resources",
        "web_cache/Image_resources",
        "web_cache/Other_resources",
        "web_cache/Script_resources",
        "web_cache/XSL stylesheet_resources",
        "webgl/context_0x?",
        "webgl/offscreen_context_0x?",
    }));

template <size_t N>
bool Contains(const std::array<std::string_view, N>& rows,
              std::string_view name) {
  // binary_search depends on the Sorted ordering. It compares bytes, so lookups are
  // case-sensitive.
  return std::binary_search(rows.begin(), rows.end(), name);
}

bool IsHexDigit(char c) {
  // Both letter cases count, so "0xABcd" normalizes the same as "0xabcd".
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') ||
         (c >= 'A' && c <= 'F');
}

bool IsAllHex(std::string_view text) {
  // True for an empty string, so a bare "global/" or "shared_memory/" is accepted.
  return std::all_of(text.begin(), text.end(), IsHexDigit);
}

}  // namespace

bool IsMemoryDumpProviderAllowedInBackground(std::string_view name) {
  // An exact, case-sensitive match on the registered provider name, with no normalizing.
  return Contains(kProviderAllowlist, name);
}

// Traced on "leveldatabase/db_0x7f3a/block_cache": characters are copied up to the '0', then "0x"
// becomes "0x?", "7f3a" is skipped and "/block_cache" is copied.
std::string NormalizeMemoryDumpNameForBackground(std::string_view name) {
  std::string normalized;
  // The reserve is only a hint: a "0x" with no hex digits after it grows the name by one
  // character.
  normalized.reserve(name.size());
  bool skipping_hex = false;
  for (size_t i = 0; i < name.size(); ++i) {
    const char c = name[i];
    // Hex digits right after a marker are dropped, a '0' among them, so "0x10x" becomes "0x?x".
    if (skipping_hex && IsHexDigit(c)) continue;
    skipping_hex = false;
    // Only a lower-case 'x' starts a marker, and it needs a '0' before it. A trailing '0' is
    // copied as it is.
    if (c == '0' && i + 1 < name.size() && name[i + 1] == 'x') {
      normalized += "0x?";
      skipping_hex = true;
      // Steps past the 'x' so that it is not copied.
      ++i;
      continue;
    }
    normalized += c;
  }
  return normalized;
}

bool IsMemoryDumpNameAllowedInBackground(std::string_view name) {
  constexpr std::string_view kGlobalPrefix = "global/";
  constexpr std::string_view kSharedMemoryPrefix = "shared_memory/";
  // "global/1A2b" is allowed, but "global/1A2b/child" is not, because '/' is not a hex digit.
  if (name.starts_with(kGlobalPrefix))
    return IsAllHex(name.substr(kGlobalPrefix.size()));
  if (name.starts_with(kSharedMemoryPrefix))
    return IsAllHex(name.substr(kSharedMemoryPrefix.size()));
  // The list holds only normalized forms, so the name is normalized afresh on every call before
  // the search.
  return Contains(kAllocatorDumpNameAllowlist,
                  NormalizeMemoryDumpNameForBackground(name));
}

}  // namespace base::trace_event
