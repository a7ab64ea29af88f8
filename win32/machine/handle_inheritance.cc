#include "win32/machine/handle_inheritance.h"

#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string_view>

namespace win32 {

namespace {

constexpr int kTypeCount = static_cast<int>(ObjectType::kOther) + 1;

struct Codecs {
  std::mutex lock;
  InheritanceCodec codecs[kTypeCount] = {};
};

Codecs& GetCodecs() {
  static Codecs* codecs = new Codecs;
  return *codecs;
}

bool CodecFor(ObjectType type, InheritanceCodec* codec) {
  Codecs& all = GetCodecs();
  std::lock_guard<std::mutex> guard(all.lock);
  *codec = all.codecs[static_cast<int>(type)];
  return codec->export_object && codec->import_object;
}

[[maybe_unused]] const bool g_hook_set = [] {
  SetHandleImportHook(&ImportInheritedHandles);
  return true;
}();

}  // namespace

void RegisterInheritanceCodec(ObjectType type, InheritanceCodec codec) {
  Codecs& all = GetCodecs();
  std::lock_guard<std::mutex> guard(all.lock);
  all.codecs[static_cast<int>(type)] = codec;
}

bool ExportHandle(HANDLE handle, ExportedHandle* exported) {
  std::shared_ptr<KernelObject> object = LookupHandle(handle);
  if (!object) return false;
  InheritanceCodec codec;
  if (!CodecFor(object->type(), &codec)) return false;
  exported->value = reinterpret_cast<uintptr_t>(handle);
  exported->type = object->type();
  exported->fd = -1;
  exported->payload.clear();
  return codec.export_object(*object, &exported->fd, &exported->payload);
}

// Entries "value:type:fd:access:payload" separated by ';'.
std::string EncodeInheritedHandles(const std::vector<ExportedHandle>& handles,
                                   const std::vector<int>& child_fds) {
  std::string text;
  for (size_t i = 0; i < handles.size(); ++i) {
    if (!handles[i].value) continue;
    if (!text.empty()) text.push_back(';');
    text += std::to_string(handles[i].value) + ":" +
            std::to_string(static_cast<int>(handles[i].type)) + ":" +
            std::to_string(child_fds[i]) + ":" +
            std::to_string(
                HandleAccess(reinterpret_cast<HANDLE>(handles[i].value))) +
            ":" + handles[i].payload;
  }
  return text;
}

void ImportInheritedHandles() {
  // Children never see the setting again: the launcher writes its own.
  const char* setting = getenv(kInheritedHandlesVariable);
  if (!setting) return;
  const std::string inherited(setting);
  std::string_view rest(inherited);
  while (!rest.empty()) {
    const size_t end = rest.find(';');
    std::string entry(rest.substr(0, end));
    rest = end == std::string_view::npos ? std::string_view()
                                         : rest.substr(end + 1);
    char* p = entry.data();
    const uintptr_t value = strtoull(p, &p, 10);
    if (*p++ != ':') continue;
    const long type = strtol(p, &p, 10);
    if (*p++ != ':') continue;
    const int fd = static_cast<int>(strtol(p, &p, 10));
    if (*p++ != ':') continue;
    const DWORD access = static_cast<DWORD>(strtoul(p, &p, 10));
    if (*p++ != ':') continue;
    InheritanceCodec codec;
    std::shared_ptr<KernelObject> object;
    if (type >= 0 && type < kTypeCount &&
        CodecFor(static_cast<ObjectType>(type), &codec)) {
      object = codec.import_object(fd, std::string(p));
    } else if (fd >= 0) {
      close(fd);
    }
    // Inherited handles are inheritable in their turn.
    if (object)
      InsertHandleAt(value, std::move(object), access, HANDLE_FLAG_INHERIT);
  }
}

}  // namespace win32
