#include "win32/machine/handle_inheritance.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "win32/test/scoped_machine.h"

namespace win32 {
namespace {

class ChildDescriptorsTest : public test::MachineTest {
 protected:
  // A descriptor of a new file |name|, at |fd| when given.
  int OpenFile(const char* name, int fd = -1) {
    const int opened = open((machine_root() + "/" + name).c_str(),
                            O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0 || opened < 0) return opened;
    const int placed = dup2(opened, fd);
    close(opened);
    return placed;
  }

  // Runs |body| in a forked child and returns its exit code (the number of
  // the first check that failed, or 0).
  template <typename Body>
  int RunInChild(Body body) {
    const pid_t pid = fork();
    if (pid == 0) _exit(body());
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 255;
  }
};

bool SameFile(int a, int b) {
  struct stat first;
  struct stat second;
  return fstat(a, &first) == 0 && fstat(b, &second) == 0 &&
         first.st_dev == second.st_dev && first.st_ino == second.st_ino;
}

bool CloseOnExec(int fd) { return (fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0; }

// Sources that sit in each other's slots, above the slots, and unrelated
// descriptors where the copies would go: every slot gets its own file.
TEST_F(ChildDescriptorsTest, SourcesInAnySlotReachTheirOwn) {
  const int code = RunInChild([&] {
    // Kept to compare with: the files, out of the way.
    const int a = OpenFile("a", 100);
    const int b = OpenFile("b", 101);
    const int s = OpenFile("s", 102);
    const int unrelated = OpenFile("unrelated", 103);
    int own_pipe[2];
    if (a < 0 || b < 0 || s < 0 || unrelated < 0 ||
        pipe2(own_pipe, O_CLOEXEC) != 0 ||
        dup3(own_pipe[0], 200, O_CLOEXEC) != 200 ||
        dup3(own_pipe[1], 201, O_CLOEXEC) != 201) {
      return 1;
    }
    close(own_pipe[0]);
    close(own_pipe[1]);
    own_pipe[0] = 200;
    own_pipe[1] = 201;
    // A for slot 3 sits in slot 4 and B for slot 4 in slot 3; the standard
    // error sits where the first copy could go; unrelated descriptors
    // without close-on-exec take the next numbers and one far up.
    if (dup2(a, 4) != 4 || dup2(b, 3) != 3 || dup2(s, 5) != 5 ||
        dup2(unrelated, 6) != 6 || dup2(unrelated, 7) != 7 ||
        dup2(unrelated, 900) != 900) {
      return 2;
    }
    const int std_fds[3] = {-1, -1, 5};
    const int inherited[2] = {4, 3};
    int scratch[2];
    int own[1] = {own_pipe[1]};
    if (PlaceChildDescriptors(std_fds, inherited, 2, scratch, own, 1) != 0) {
      return 3;
    }
    if (!SameFile(3, a) || !SameFile(4, b) || !SameFile(2, s)) return 4;
    if (CloseOnExec(2) || CloseOnExec(3) || CloseOnExec(4)) return 5;
    if (!CloseOnExec(6) || !CloseOnExec(7) || !CloseOnExec(900) ||
        !CloseOnExec(100)) {
      return 6;
    }
    // The launcher's own descriptor moved above the slots and still works.
    if (own[0] < 5 || !CloseOnExec(own[0])) return 7;
    char byte = 'x';
    if (write(own[0], &byte, 1) != 1 || read(own_pipe[0], &byte, 1) != 1) {
      return 8;
    }
    return 0;
  });
  EXPECT_EQ(0, code);
}

// The fallback for kernels that refuse close_range's flag marks the same
// descriptors.
TEST_F(ChildDescriptorsTest, ListingMarksEveryDescriptorFromTheFirst) {
  const int code = RunInChild([&] {
    const int below = OpenFile("below", 50);
    const int at = OpenFile("at", 60);
    const int above = OpenFile("above", 700);
    if (below < 0 || at < 0 || above < 0) return 1;
    fcntl(below, F_SETFD, 0);
    fcntl(at, F_SETFD, 0);
    fcntl(above, F_SETFD, 0);
    if (SetCloseOnExecByListing(60) != 0) return 2;
    if (CloseOnExec(below)) return 3;
    if (!CloseOnExec(at) || !CloseOnExec(above)) return 4;
    return 0;
  });
  EXPECT_EQ(0, code);
}

// The launcher keeps only what the child is given and its own descriptors:
// everything else from the first free number on is closed, by ranges or one
// at a time.
TEST_F(ChildDescriptorsTest, ClosingKeepsOnlyWhatIsListed) {
  for (const auto close_from :
       {&CloseDescriptorsFrom, &CloseDescriptorsByListing}) {
    const int code = RunInChild([&] {
      const int below = OpenFile("below", 50);
      const int at = OpenFile("at", 60);
      const int kept = OpenFile("kept", 61);
      const int between = OpenFile("between", 62);
      const int kept_far = OpenFile("kept_far", 700);
      const int above = OpenFile("above", 701);
      if (below < 0 || at < 0 || kept < 0 || between < 0 || kept_far < 0 ||
          above < 0) {
        return 1;
      }
      // Listed out of order, with a number below the first.
      const int keep[3] = {700, 61, 40};
      if (close_from(60, keep, 3) != 0) return 2;
      for (int fd : {below, kept, kept_far}) {
        if (fcntl(fd, F_GETFD) < 0) return 3;
      }
      for (int fd : {at, between, above}) {
        if (fcntl(fd, F_GETFD) >= 0) return 4;
      }
      return 0;
    });
    EXPECT_EQ(0, code);
  }
}

}  // namespace
}  // namespace win32
