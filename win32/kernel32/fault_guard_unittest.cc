/*
 * Tests GuardedCall against a real memory fault: a write to a shared mapping of a host file that
 * has been cut short. Remember, the filter in every test, copies the exception code, faulting
 * address and status into a Seen record and returns the answer stored there. That lets a test make
 * a guard take or decline the fault, and count how often each filter was asked.
 */
#include <fcntl.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <string>

#include <gtest/gtest.h>
#include <sys/mman.h>

#include "win32/kernel32/fault_guard.h"
#include "win32/test/sanitizer.h"

namespace win32 {
namespace {

// A one-page shared mapping of a host file that is then cut to nothing, so
// that touching the page raises SIGBUS with BUS_ADRERR.
class VanishedPage {
 public:
  // The name is unlinked at once and the descriptor closed after mapping, because the mapping
  // alone keeps the file alive. The cut to zero comes after mmap, so the page stays mapped with
  // nothing behind it. If any step fails, data_ stays null and each test stops at its ASSERT.
  VanishedPage() {
    char name[] = "/tmp/fault_guard_XXXXXX";
    int fd = mkstemp(name);
    unlink(name);
    size_ = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    if (fd < 0 || ftruncate(fd, static_cast<off_t>(size_)) != 0) return;
    void* view =
        mmap(nullptr, size_, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (view != MAP_FAILED && ftruncate(fd, 0) == 0)
      data_ = static_cast<volatile uint8_t*>(view);
    close(fd);
  }
  ~VanishedPage() {
    if (data_) munmap(const_cast<uint8_t*>(data_), size_);
  }

  volatile uint8_t* data() const { return data_; }

 private:
  volatile uint8_t* data_ = nullptr;
  size_t size_ = 0;
};

struct Seen {
  DWORD code = 0;
  ULONG_PTR address = 0;
  ULONG_PTR status = 0;
  // The filter's reply. The default takes the fault.
  LONG answer = EXCEPTION_EXECUTE_HANDLER;
  int calls = 0;
};

LONG Remember(EXCEPTION_POINTERS* pointers, void* context) {
  Seen* seen = static_cast<Seen*>(context);
  ++seen->calls;
  seen->code = pointers->ExceptionRecord->ExceptionCode;
  seen->address = pointers->ExceptionRecord->ExceptionInformation[1];
  seen->status = pointers->ExceptionRecord->ExceptionInformation[2];
  return seen->answer;
}

// Writes byte 10 of the page, so the expected faulting address is the page start plus 10.
void Touch(void* page) { static_cast<volatile uint8_t*>(page)[10] = 1; }

TEST(FaultGuardTest, AnInPageErrorReachesTheFilterAndAbandonsTheBody) {
  VanishedPage page;
  ASSERT_TRUE(page.data());
  Seen seen;
  EXPECT_FALSE(
      GuardedCall(Touch, const_cast<uint8_t*>(page.data()), Remember, &seen));
  EXPECT_EQ(1, seen.calls);
  EXPECT_EQ(EXCEPTION_IN_PAGE_ERROR, seen.code);
  EXPECT_EQ(reinterpret_cast<ULONG_PTR>(page.data() + 10), seen.address);
  EXPECT_EQ(STATUS_IO_DEVICE_ERROR, seen.status);

  // The guard is gone afterwards, and a body without a fault runs through.
  int ran = 0;
  EXPECT_TRUE(GuardedCall([](void* c) { ++*static_cast<int*>(c); }, &ran,
                          Remember, &seen));
  EXPECT_EQ(1, ran);
  // Still 1: the second body did not fault, so the filter was not asked again.
  EXPECT_EQ(1, seen.calls);
}

TEST(FaultGuardTest, TheInnermostGuardThatTakesItWins) {
  VanishedPage page;
  ASSERT_TRUE(page.data());
  struct Nested {
    void* page;
    Seen inner;
    bool inner_returned = true;
  } nested{const_cast<uint8_t*>(page.data()), {}};
  // The inner filter declines, so the outer guard's filter is asked next. It takes the fault and
  // abandons the outer body from inside the inner call.
  nested.inner.answer = EXCEPTION_CONTINUE_SEARCH;
  Seen outer;
  EXPECT_FALSE(GuardedCall(
      [](void* c) {
        Nested* n = static_cast<Nested*>(c);
        n->inner_returned = GuardedCall(Touch, n->page, Remember, &n->inner);
      },
      &nested, Remember, &outer));
  EXPECT_EQ(1, nested.inner.calls);
  EXPECT_EQ(1, outer.calls);
  EXPECT_TRUE(nested.inner_returned);  // Never set: the outer took it.
}

TEST(FaultGuardDeathTest, AFaultNoFilterTakesEndsTheProcess) {
  if (test::kAddressSanitizer) {
    GTEST_SKIP() << "the sanitizer's own fault handler reports and exits";
  }
  // With the only filter declining, SIGBUS gets its previous handling and kills the child.
  // Reaching _Exit(0) would give exit status 0 and fail the check.
  EXPECT_EXIT(
      {
        VanishedPage page;
        Seen seen;
        seen.answer = EXCEPTION_CONTINUE_SEARCH;
        GuardedCall(Touch, const_cast<uint8_t*>(page.data()), Remember, &seen);
        std::_Exit(0);
      },
      testing::KilledBySignal(SIGBUS), "");
}

}  // namespace
}  // namespace win32
