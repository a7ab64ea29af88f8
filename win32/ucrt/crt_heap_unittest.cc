#include <cerrno>
#include <cstdint>
#include <cstring>
#include <new>

#include <gtest/gtest.h>

#include "win32/ucrt/crt_heap.h"
#include "win32/errors.h"
#include "win32/machine/fault_injection.h"

namespace win32 {
namespace {

// More than any machine can give.
volatile size_t g_impossible_size = SIZE_MAX / 2;

// A handler that frees nothing; after its third call it gives up and
// uninstalls itself, which ends the retries.
int g_handler_calls = 0;
void GivingUpHandler() {
  if (++g_handler_calls == 3) std::set_new_handler(nullptr);
}

// Each member of the family, asked for |size| bytes, with its free.
struct Member {
  const char* call;
  void* (*allocate)(size_t size);
  void (*release)(void* block);
};
const Member kFamily[] = {
    {"malloc", [](size_t size) { return malloc(size); }, &free},
    {"calloc", [](size_t size) { return calloc(1, size); }, &free},
    {"realloc", [](size_t size) { return realloc(nullptr, size); }, &free},
    {"_aligned_malloc", [](size_t size) { return _aligned_malloc(size, 64); },
     &_aligned_free},
};

// Starts each test in new mode 0 with the giving-up handler installed and no
// faults, and leaves the process as it found it.
class CrtHeapTest : public testing::Test {
 protected:
  void SetUp() override {
    saved_mode_ = _set_new_mode(0);
    saved_handler_ = std::set_new_handler(&GivingUpHandler);
    g_handler_calls = 0;
    fault::ClearAll();
  }
  void TearDown() override {
    fault::ClearAll();
    std::set_new_handler(saved_handler_);
    _set_new_mode(saved_mode_);
  }

 private:
  int saved_mode_ = 0;
  std::new_handler saved_handler_ = nullptr;
};

TEST_F(CrtHeapTest, NewModeReturnsThePreviousMode) {
  EXPECT_EQ(_query_new_mode(), 0);
  EXPECT_EQ(_set_new_mode(1), 0);
  EXPECT_EQ(_query_new_mode(), 1);
  EXPECT_EQ(_set_new_mode(0), 1);
}

TEST_F(CrtHeapTest, InModeZeroAFailureNeverCallsTheHandler) {
  for (const Member& member : kFamily) {
    SCOPED_TRACE(member.call);
    errno = 0;
    EXPECT_EQ(member.allocate(g_impossible_size), nullptr);
    EXPECT_EQ(errno, ENOMEM);
    EXPECT_EQ(g_handler_calls, 0);
  }
}

TEST_F(CrtHeapTest, InModeOneAFailureCallsTheHandlerAndRetries) {
  _set_new_mode(1);
  for (const Member& member : kFamily) {
    SCOPED_TRACE(member.call);
    // The first attempt fails; the handler runs once and the retry succeeds.
    fault::ClearAll();
    fault::Inject(member.call, ERROR_NOT_ENOUGH_MEMORY, {}, 1);
    std::set_new_handler(&GivingUpHandler);
    g_handler_calls = 0;
    void* block = member.allocate(100);
    EXPECT_NE(block, nullptr);
    EXPECT_EQ(g_handler_calls, 1);
    member.release(block);

    // Retries go on while a handler is installed, then the call fails.
    g_handler_calls = 0;
    errno = 0;
    EXPECT_EQ(member.allocate(g_impossible_size), nullptr);
    EXPECT_EQ(errno, ENOMEM);
    EXPECT_EQ(g_handler_calls, 3);
  }
}

TEST_F(CrtHeapTest, FailuresThatNoHandlerCanMend) {
  _set_new_mode(1);
  // An overflowing calloc and a bad alignment are not out of memory.
  errno = 0;
  EXPECT_EQ(calloc(SIZE_MAX / 2, 4), nullptr);
  EXPECT_EQ(errno, ENOMEM);
  errno = 0;
  EXPECT_EQ(_aligned_malloc(100, 24), nullptr);
  EXPECT_EQ(errno, EINVAL);
  // Shrinking to nothing frees the block and returns null.
  void* block = malloc(16);
  ASSERT_NE(block, nullptr);
  EXPECT_EQ(realloc(block, 0), nullptr);
  EXPECT_EQ(g_handler_calls, 0);
}

TEST_F(CrtHeapTest, ReallocKeepsTheContents) {
  auto* block = static_cast<char*>(malloc(8));
  ASSERT_NE(block, nullptr);
  std::memcpy(block, "content", 8);
  // A failed realloc leaves the block alone.
  EXPECT_EQ(realloc(block, g_impossible_size), nullptr);
  EXPECT_STREQ(block, "content");
  auto* grown = static_cast<char*>(realloc(block, 4096));
  ASSERT_NE(grown, nullptr);
  EXPECT_STREQ(grown, "content");
  free(grown);
}

TEST_F(CrtHeapTest, CallocZeroesAndAlignedBlocksAreAligned) {
  auto* zeroed = static_cast<unsigned char*>(calloc(64, 4));
  ASSERT_NE(zeroed, nullptr);
  for (size_t i = 0; i < 256; ++i) ASSERT_EQ(zeroed[i], 0u) << i;
  free(zeroed);
  for (size_t alignment : {1u, 8u, 16u, 64u, 4096u}) {
    void* block = _aligned_malloc(100, alignment);
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(block) % alignment, 0u);
    _aligned_free(block);
  }
  // Zero bytes still give a block of their own.
  void* empty = malloc(0);
  EXPECT_NE(empty, nullptr);
  free(empty);
}

}  // namespace
}  // namespace win32
