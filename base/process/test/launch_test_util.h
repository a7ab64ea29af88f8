// The launch tests' child program (the platform layer's process-test
// child, win32/test/process_child_main.cc) and how to read what it reports.
#ifndef BASE_PROCESS_TEST_LAUNCH_TEST_UTIL_H_
#define BASE_PROCESS_TEST_LAUNCH_TEST_UTIL_H_

#include <map>
#include <string>

namespace base::test {

// The Windows path of the child program.
std::u16string LaunchChildPath(const std::string& host_path);

// "<quoted child> <arguments>".
std::u16string LaunchChildCommand(const std::string& host_path,
                                  const std::string& arguments);

// The "item=answer" lines of a report file.
std::map<std::string, std::string> ReadReport(const std::string& host_path);

}  // namespace base::test

#endif  // BASE_PROCESS_TEST_LAUNCH_TEST_UTIL_H_
