// A message channel between processes that carries handles: a
// sequenced-packet socket pair, one packet per message. The objects behind
// the handles ride on the packet (their descriptors, or the shared entry
// that names them) and arrive as new handles in the receiving process.
#ifndef WIN32_KERNEL32_HANDLE_CHANNEL_H_
#define WIN32_KERNEL32_HANDLE_CHANNEL_H_

#include <cstddef>
#include <cstdint>
#include <vector>

#include "win32/types.h"

namespace win32 {

// The largest packet, header and handle records included.
inline constexpr size_t kHandleChannelMaxPacket = 256 * 1024;
inline constexpr size_t kHandleChannelMaxHandles = 64;

// Two connected ends; each is a handle (closed with CloseHandle) that a
// child may inherit. False with the last error on failure.
BOOL CreateHandleChannelPair(HANDLE* first, HANDLE* second);

// Adopts |fd|, one end of a sequenced-packet socket pair that the process
// was given at start-up, as a channel handle.
HANDLE HandleChannelFromDescriptor(int fd);

// Sends |data| and the objects behind |handles|, which stay open here.
// False with the last error: ERROR_INVALID_HANDLE for a handle whose object
// cannot cross, ERROR_BROKEN_PIPE when the other end is gone.
BOOL HandleChannelSend(HANDLE channel, const void* data, size_t size,
                       const HANDLE* handles, size_t handle_count);

enum class HandleChannelResult {
  kMessage,    // |data| and |handles| filled; the caller owns the handles
  kClosed,     // the other end is gone
  kMalformed,  // a packet that does not parse; whatever it carried closed
  kError,      // the call failed; see the last error
};

// Blocks for the next packet.
HandleChannelResult HandleChannelReceive(HANDLE channel,
                                         std::vector<uint8_t>* data,
                                         std::vector<HANDLE>* handles);

// Sends a raw packet as it stands, for tests of damaged traffic.
BOOL HandleChannelSendRawForTesting(HANDLE channel, const void* data,
                                    size_t size, const int* fds,
                                    size_t fd_count);

// Whether the object behind |handle| can ride on a channel: events and
// mutexes that live in the machine's arena, sections, files, processes and
// channel ends. Objects of this process alone (threads, unnamed events made
// to stay here) cannot.
BOOL HandleCanCross(HANDLE handle);

// Stops both directions; a receive blocked on the other end returns
// kClosed.
BOOL HandleChannelShutdown(HANDLE channel);

}  // namespace win32

#endif  // WIN32_KERNEL32_HANDLE_CHANNEL_H_
