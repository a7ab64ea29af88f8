/*
 * Sends bytes together with handles between processes over a sequenced-packet Unix socket pair,
 * one packet per message. On send, each handle is exported: files through ExportFile, everything
 * else through the registered inheritance codecs. The packet is then a header of records, their
 * payloads and the data, with descriptors attached as SCM_RIGHTS. On receive, the whole packet is
 * validated before any handle is created. Each record is then imported into the handle table. A
 * failure at any stage closes every descriptor and handle the packet brought. ChannelObject owns
 * its socket end and closes it when the last reference goes.
 */
#include "win32/kernel32/handle_channel.h"

#include <errno.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <string>

#include <sys/socket.h>
#include <sys/stat.h>

#include "win32/errors.h"
#include "win32/kernel32/last_error.h"
#include "win32/machine/file_object.h"
#include "win32/machine/handle_inheritance.h"
#include "win32/machine/handle_table.h"

namespace win32 {

namespace {

// One end of the socket pair.
class ChannelObject : public KernelObject {
 public:
  explicit ChannelObject(int fd) : fd_(fd) {}
  ~ChannelObject() override { close(fd_); }
  ObjectType type() const override { return ObjectType::kChannel; }
  int fd() const { return fd_; }

 private:
  const int fd_;
};

// Only the descriptor crosses. The payload is empty because the receiving end needs nothing more
// than the socket.
bool ExportChannel(KernelObject& object, int* fd, std::string* payload) {
  *fd = static_cast<ChannelObject&>(object).fd();
  payload->clear();
  return true;
}

// A negative descriptor means the record carried none, and a channel end cannot exist without one.
std::shared_ptr<KernelObject> ImportChannel(int fd, const std::string&) {
  if (fd < 0) return nullptr;
  return std::make_shared<ChannelObject>(fd);
}

// Files cross on channels only (not into children at start-up): the
// receiver gets the same open file, position included, but neither the
// sharing record nor a delete-on-close, which stay with the opener.
bool ExportFile(HANDLE handle, ExportedHandle* exported) {
  // Refuses objects that are not files, files without a descriptor, and volume handles.
  // ExportForChannel then falls back to the generic codecs for them.
  std::shared_ptr<files::FileObject> file = files::LookupFile(handle);
  if (!file || file->fd < 0 || file->volume) return false;
  std::string& out = exported->payload;
  out.clear();
  auto put = [&out](const auto& value) {
    out.append(reinterpret_cast<const char*>(&value), sizeof(value));
  };
  // The fixed part is 35 bytes: three u32, three u8, two u64 and the u32 count of path units. For
  // example, the path "C:\a" has 4 units, so 8 bytes follow, and the host path takes whatever
  // remains.
  put(static_cast<uint32_t>(file->access));
  put(static_cast<uint32_t>(file->share));
  put(static_cast<uint32_t>(file->flags));
  put(static_cast<uint8_t>(file->directory));
  put(static_cast<uint8_t>(file->link_itself));
  put(static_cast<uint8_t>(file->append_only));
  put(static_cast<uint64_t>(file->device));
  put(static_cast<uint64_t>(file->inode));
  put(static_cast<uint32_t>(file->windows_path.size()));
  out.append(reinterpret_cast<const char*>(file->windows_path.data()),
             file->windows_path.size() * sizeof(char16_t));
  out += file->host_path;
  exported->type = ObjectType::kFile;
  exported->fd = file->fd;
  return true;
}

std::shared_ptr<KernelObject> ImportFile(int fd, const std::string& payload) {
  auto file = std::make_shared<files::FileObject>();
  file->fd = fd;  // owned from here on, whatever follows
  size_t offset = 0;
  // Reads one value at |offset| and advances past it. It fails instead of reading past the end;
  // the subtraction cannot wrap because offset never exceeds the size.
  auto get = [&](auto* value) {
    if (payload.size() - offset < sizeof(*value)) return false;
    std::memcpy(value, payload.data() + offset, sizeof(*value));
    offset += sizeof(*value);
    return true;
  };
  uint32_t access, share, flags, path_units;
  uint8_t directory, link_itself, append_only;
  uint64_t device, inode;  // the sender's view; the descriptor decides
  // The path check divides the remaining bytes rather than multiplying |path_units|, so a huge
  // count cannot overflow into a passing comparison.
  if (fd < 0 || !get(&access) || !get(&share) || !get(&flags) ||
      !get(&directory) || !get(&link_itself) || !get(&append_only) ||
      !get(&device) || !get(&inode) || !get(&path_units) ||
      (payload.size() - offset) / sizeof(char16_t) < path_units) {
    return nullptr;
  }
  // What the file is comes from the descriptor, not from the sender's
  // word: a delete-on-close set here removes the recorded path only while
  // it names this very file.
  struct stat st;
  if (fstat(fd, &st) != 0) return nullptr;
  file->access = access;
  file->share = share;
  file->flags = flags;
  // The sender's directory flag is read only to step past it. The descriptor's own mode decides
  // instead.
  file->directory = S_ISDIR(st.st_mode);
  file->link_itself = link_itself != 0;
  file->append_only = append_only != 0;
  file->device = st.st_dev;
  file->inode = st.st_ino;
  file->windows_path.resize(path_units);
  std::memcpy(file->windows_path.data(), payload.data() + offset,
              path_units * sizeof(char16_t));
  offset += path_units * sizeof(char16_t);
  // The host path has no length field: it is every byte after the Windows path.
  file->host_path = payload.substr(offset);
  return file;
}

// Files are tried first because their open state (position, flags) must ride on the descriptor
// itself. Every other type uses the registered codec.
bool ExportForChannel(HANDLE handle, ExportedHandle* exported) {
  if (ExportFile(handle, exported)) return true;
  return ExportHandle(handle, exported);
}

// A null return means the record could not become a handle. HandleChannelReceive then rolls back
// the whole packet.
HANDLE ImportFromChannel(ObjectType type, int fd, const std::string& payload,
                         DWORD access) {
  if (type != ObjectType::kFile) {
    return ImportHandle(type, fd, payload, access);
  }
  std::shared_ptr<KernelObject> file = ImportFile(fd, payload);
  return file ? InsertHandle(std::move(file), access, 0) : nullptr;
}

// Runs during static initialization, so channel ends can themselves be sent over a channel through
// ExportHandle and ImportHandle.
[[maybe_unused]] const bool g_channel_codec = [] {
  RegisterInheritanceCodec(ObjectType::kChannel,
                           {&ExportChannel, &ImportChannel});
  return true;
}();

// Packet layout, little-endian:
//   u32 data bytes, u32 handle count,
//   per handle: u32 type, u32 access, u32 carries a descriptor (0 or 1),
//               u32 payload bytes;
//   the handles' payloads in order, then the data.
// Descriptors ride as ancillary data, one per handle that carries one, in
// handle order.
struct HandleRecord {
  uint32_t type;
  uint32_t access;
  uint32_t has_fd;
  uint32_t payload_bytes;
};

// Writes the four bytes of |v| as they lie in memory.
void Put32(std::string* out, uint32_t v) {
  out->append(reinterpret_cast<const char*>(&v), 4);
}

// Returns -1 for a handle that is missing or not a channel end. Callers treat that as failure
// without reading the socket.
int ChannelFd(HANDLE channel) {
  std::shared_ptr<KernelObject> object =
      LookupHandleOfType(channel, ObjectType::kChannel);
  if (!object) return -1;
  return static_cast<ChannelObject&>(*object).fd();
}

// Sends one packet. Descriptors go as a single SCM_RIGHTS message sized by CMSG_SPACE, and no
// control buffer is used when there are none. MSG_NOSIGNAL turns a vanished peer into EPIPE
// instead of a signal. Interrupted calls are retried.
BOOL SendPacket(int fd, const void* bytes, size_t size, const int* fds,
                size_t fd_count) {
  iovec iov{const_cast<void*>(bytes), size};
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  std::unique_ptr<char[]> control;
  if (fd_count) {
    const size_t space = CMSG_SPACE(sizeof(int) * fd_count);
    control = std::make_unique<char[]>(space);
    std::memset(control.get(), 0, space);
    msg.msg_control = control.get();
    msg.msg_controllen = space;
    cmsghdr* cmsg = CMSG_FIRSTHDR(&msg);
    cmsg->cmsg_level = SOL_SOCKET;
    cmsg->cmsg_type = SCM_RIGHTS;
    cmsg->cmsg_len = CMSG_LEN(sizeof(int) * fd_count);
    std::memcpy(CMSG_DATA(cmsg), fds, sizeof(int) * fd_count);
  }
  ssize_t sent;
  do {
    sent = sendmsg(fd, &msg, MSG_NOSIGNAL);
  } while (sent < 0 && errno == EINTR);
  if (sent < 0) {
    // A peer that is gone reports ERROR_BROKEN_PIPE, as the header promises. Every other send
    // error becomes ERROR_INVALID_DATA.
    SetLastError(errno == EPIPE || errno == ECONNRESET ? ERROR_BROKEN_PIPE
                                                       : ERROR_INVALID_DATA);
    return FALSE;
  }
  return TRUE;
}

// Skips slots set to -1, which are descriptors already handed to a handle, so nothing is closed
// twice.
void CloseAll(std::vector<int>& fds) {
  for (int fd : fds) {
    if (fd >= 0) close(fd);
  }
  fds.clear();
}

}  // namespace

BOOL CreateHandleChannelPair(HANDLE* first, HANDLE* second) {
  int fds[2];
  // SOCK_SEQPACKET keeps message boundaries, so one recvmsg returns exactly one packet.
  // Close-on-exec keeps the ends out of exec'd children unless passed on deliberately.
  if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds) != 0) {
    SetLastErrorFromErrno();
    return FALSE;
  }
  *first = InsertHandle(std::make_shared<ChannelObject>(fds[0]));
  *second = InsertHandle(std::make_shared<ChannelObject>(fds[1]));
  return TRUE;
}

HANDLE HandleChannelFromDescriptor(int fd) {
  if (fd < 0) {
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  // The ChannelObject takes ownership of |fd| and closes it when destroyed.
  return InsertHandle(std::make_shared<ChannelObject>(fd));
}

BOOL HandleChannelSend(HANDLE channel, const void* data, size_t size,
                       const HANDLE* handles, size_t handle_count) {
  const int fd = ChannelFd(channel);
  if (fd < 0) return FALSE;
  // The count is checked before any export, so an oversized request does no work. The limit also
  // matches the receiver's fixed control-buffer size.
  if (handle_count > kHandleChannelMaxHandles) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  std::string header;
  std::string payloads;
  std::vector<int> fds;
  // The header is 8 bytes plus 16 bytes for each handle. For example, sending "hello" with two
  // handles gives 8 + 32 + both payloads + 5 bytes.
  Put32(&header, static_cast<uint32_t>(size));
  Put32(&header, static_cast<uint32_t>(handle_count));
  for (size_t i = 0; i < handle_count; ++i) {
    ExportedHandle exported;
    if (!ExportForChannel(handles[i], &exported)) {
      SetLastError(ERROR_INVALID_HANDLE);
      return FALSE;
    }
    Put32(&header, static_cast<uint32_t>(exported.type));
    Put32(&header, HandleAccess(handles[i]));
    // The descriptor flag lets the receiver pair records with arriving descriptors by order alone.
    Put32(&header, exported.fd >= 0 ? 1 : 0);
    Put32(&header, static_cast<uint32_t>(exported.payload.size()));
    payloads += exported.payload;
    // The codec keeps owning its descriptor; the kernel copies it.
    if (exported.fd >= 0) fds.push_back(exported.fd);
  }
  std::string packet = header + payloads;
  packet.append(static_cast<const char*>(data), size);
  // The size is checked only after the packet is built, because payload sizes are known only after
  // export. Anything over the receiver's buffer would arrive truncated.
  if (packet.size() > kHandleChannelMaxPacket) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  return SendPacket(fd, packet.data(), packet.size(), fds.data(), fds.size());
}

BOOL HandleChannelSendRawForTesting(HANDLE channel, const void* data,
                                    size_t size, const int* fds,
                                    size_t fd_count) {
  const int fd = ChannelFd(channel);
  if (fd < 0) return FALSE;
  return SendPacket(fd, data, size, fds, fd_count);
}

HandleChannelResult HandleChannelReceive(HANDLE channel,
                                         std::vector<uint8_t>* data,
                                         std::vector<HANDLE>* handles) {
  data->clear();
  handles->clear();
  const int fd = ChannelFd(channel);
  if (fd < 0) return HandleChannelResult::kError;
  // Both buffers are sized for the largest legal packet. Anything larger sets MSG_TRUNC or
  // MSG_CTRUNC and is refused below.
  std::vector<uint8_t> packet(kHandleChannelMaxPacket);
  const size_t control_space =
      CMSG_SPACE(sizeof(int) * kHandleChannelMaxHandles);
  auto control = std::make_unique<char[]>(control_space);
  iovec iov{packet.data(), packet.size()};
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control.get();
  msg.msg_controllen = control_space;
  ssize_t got;
  do {
    got = recvmsg(fd, &msg, MSG_CMSG_CLOEXEC);
  } while (got < 0 && errno == EINTR);
  if (got < 0) {
    if (errno == ECONNRESET) return HandleChannelResult::kClosed;
    SetLastErrorFromErrno();
    return HandleChannelResult::kError;
  }
  // Every descriptor that arrived is ours to close until a handle owns it.
  std::vector<int> fds;
  for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
    if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
    // The descriptor count is derived from the message length minus the header length. For
    // example, a cmsg_len of CMSG_LEN(8) carries 2 descriptors.
    const size_t n = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
    for (size_t i = 0; i < n; ++i) {
      int received;
      std::memcpy(&received, CMSG_DATA(c) + i * sizeof(int), sizeof(int));
      fds.push_back(received);
    }
  }
  // A zero-byte read with no descriptors is the peer's orderly end. A zero-byte packet that
  // carries descriptors falls through and fails the 8-byte minimum, so those descriptors are
  // closed.
  if (got == 0 && fds.empty()) return HandleChannelResult::kClosed;
  const bool truncated = (msg.msg_flags & (MSG_TRUNC | MSG_CTRUNC)) != 0;
  const size_t length = static_cast<size_t>(got);
  auto malformed = [&] {
    CloseAll(fds);
    return HandleChannelResult::kMalformed;
  };
  if (truncated || length < 8) return malformed();
  uint32_t data_bytes, count;
  std::memcpy(&data_bytes, packet.data(), 4);
  std::memcpy(&count, packet.data() + 4, 4);
  if (count > kHandleChannelMaxHandles) return malformed();
  size_t offset = 8;
  // Checks that the records fit before copying them. The subtraction is safe because length is at
  // least 8 here.
  if (length - offset < count * sizeof(HandleRecord)) return malformed();
  std::vector<HandleRecord> records(count);
  if (count) {
    std::memcpy(records.data(), packet.data() + offset,
                count * sizeof(HandleRecord));
  }
  offset += count * sizeof(HandleRecord);
  size_t fds_wanted = 0;
  size_t payload_total = 0;
  for (const HandleRecord& r : records) {
    // The type must lie below kOther, and the flag must be exactly 0 or 1, so that summing the
    // flags counts the descriptors.
    if (r.has_fd > 1 || r.type >= static_cast<uint32_t>(ObjectType::kOther)) {
      return malformed();
    }
    fds_wanted += r.has_fd;
    // payload_total never exceeds length - offset, so this subtraction cannot wrap. A payload
    // reaching past the packet is caught before it is added.
    if (r.payload_bytes > length - offset - payload_total) return malformed();
    payload_total += r.payload_bytes;
  }
  // Descriptors are matched to records by order. Any count mismatch would misassign them, so the
  // packet is refused.
  if (fds_wanted != fds.size()) return malformed();
  // What remains after the payloads must be exactly the declared data. For example, 39 bytes with
  // one record and a 10-byte payload leaves 39 - 24 - 10 = 5.
  if (length - offset - payload_total != data_bytes) return malformed();
  // Parsed: now each record becomes a handle of this process.
  size_t next_fd = 0;
  bool failed = false;
  for (const HandleRecord& r : records) {
    const std::string payload(
        reinterpret_cast<const char*>(packet.data() + offset), r.payload_bytes);
    offset += r.payload_bytes;
    const int object_fd = r.has_fd ? fds[next_fd] : -1;
    // The slot is cleared as the descriptor is handed to the import, so no later cleanup path
    // touches it again.
    if (r.has_fd) fds[next_fd++] = -1;
    HANDLE h = ImportFromChannel(static_cast<ObjectType>(r.type), object_fd,
                                 payload, r.access);
    // Later records are still imported so that each descriptor passes to an import. The handles
    // made are then closed together.
    if (!h) {
      failed = true;
      continue;
    }
    handles->push_back(h);
  }
  // Either every handle arrives or none does. The caller never sees part of a packet.
  if (failed) {
    for (HANDLE h : *handles) CloseHandle(h);
    handles->clear();
    return HandleChannelResult::kMalformed;
  }
  // The data follows the last payload, and its length was verified against the packet above.
  data->assign(packet.begin() + offset, packet.begin() + offset + data_bytes);
  return HandleChannelResult::kMessage;
}

BOOL HandleCanCross(HANDLE handle) {
  // Runs the same export a send would run and discards the result.
  ExportedHandle exported;
  return ExportForChannel(handle, &exported);
}

BOOL HandleChannelShutdown(HANDLE channel) {
  const int fd = ChannelFd(channel);
  if (fd < 0) return FALSE;
  // Shuts down both directions but keeps the descriptor open. It is closed only when the channel
  // object goes away.
  shutdown(fd, SHUT_RDWR);
  return TRUE;
}

}  // namespace win32
