// What a process gives a child that it started suspended, before it lets it
// run: memory reserved and written in the child (VirtualAllocEx,
// WriteProcessMemory) and calls queued to its main thread (QueueUserAPC).
// The child is another host process, so none of it can be placed in the
// child directly: the record keeps it, travels to the child when it is
// resumed, and the child's start-up makes the memory and runs the calls.
//
// Only a few known system functions can be queued this way, and everything
// is bounded, so a record can make a child do no more than those functions
// do with data of a known shape.
#ifndef WIN32_MACHINE_START_RECORD_H_
#define WIN32_MACHINE_START_RECORD_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "win32/types.h"

namespace win32::start_record {

// The functions that can be queued, and how each takes its argument.
enum class StartFunction : uint32_t {
  kSleep = 1,        // Sleep(milliseconds): a value that fits a DWORD.
  kDeleteFileW = 2,  // DeleteFileW(path): the address of a terminated wide
                     // string inside memory given to the child.
  kExitProcess = 3,  // ExitProcess(code): a value that fits a UINT.
};

// Bounds: the memory the child is given, in all, and the calls queued.
inline constexpr size_t kMaxMemory = 32 * 1024;
inline constexpr size_t kMaxBlocks = 8;
inline constexpr size_t kMaxCalls = 16;

// Addresses of the child's memory as the parent sees them: they name blocks
// of the record, never memory of the parent.
inline constexpr uintptr_t kFirstChildAddress = uintptr_t{0x7ff000000000};

struct Block {
  uintptr_t address = 0;  // As handed to the parent.
  std::string bytes;
};

struct Call {
  StartFunction function = StartFunction::kSleep;
  uint64_t argument = 0;
};

struct Record {
  std::vector<Block> blocks;
  std::vector<Call> calls;

  bool empty() const { return blocks.empty() && calls.empty(); }

  // Reserves |size| zeroed bytes; their address, or 0 (with the Win32 error
  // in |*error|) when the bounds do not allow them.
  uintptr_t Allocate(size_t size, DWORD* error);
  // Copies |size| bytes to |address|, which must lie with them inside one
  // block. False when they do not.
  bool Write(uintptr_t address, const void* data, size_t size);
  // Queues a call; false (with the error) past the bounds or when the
  // argument cannot be what |function| takes.
  bool Queue(StartFunction function, uint64_t argument, DWORD* error);
};

// The record as bytes, and back. Decode checks everything the child will
// rely on (bounds, known functions, arguments of their kind, wide strings
// terminated inside their block) and refuses the whole record otherwise.
std::string Encode(const Record& record);
bool Decode(std::string_view bytes, Record* record);

// Where a DeleteFileW argument points: its block and the offset in it.
// False when it points into none.
bool Locate(const Record& record, uint64_t address, size_t* block,
            size_t* offset);

}  // namespace win32::start_record

#endif  // WIN32_MACHINE_START_RECORD_H_
