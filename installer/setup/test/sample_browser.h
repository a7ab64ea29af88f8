// The sample browser in tests: placing its executable in the machine,
// telling it how to answer, and reading the record of its starts.
// LUMORA_EXE_PATH is the host path of the built lumora.exe (a compile
// definition of the unit-test binary).
#ifndef INSTALLER_SETUP_TEST_SAMPLE_BROWSER_H_
#define INSTALLER_SETUP_TEST_SAMPLE_BROWSER_H_

#include <stdlib.h>

#include <string>
#include <string_view>
#include <vector>

#include "base/files/file_path.h"
#include "base/files/file_util.h"
#include "base/files/file_util_delete_copy_move.h"
#include "base/process/launch.h"
#include "base/process/process.h"
#include "base/strings/string_split.h"
#include "base/threading/platform_thread.h"
#include "base/time/time.h"
#include "win32/test/machine_access.h"

namespace installer::test {

// The machine's folder of the sample browser's record and answers.
inline base::FilePath SampleFolder() {
  return base::FilePath(u"C:\\ProgramData\\Lumora Sample");
}

// The built sample browser, as a Windows path.
inline base::FilePath BuiltSampleBrowser() {
  return base::FilePath(win32::ToWindowsPath(LUMORA_EXE_PATH));
}

// Copies the sample browser to |dir|\lumora.exe.
inline bool PlaceSampleBrowser(const base::FilePath& dir) {
  return base::CreateDirectory(dir) &&
         base::CopyFile(BuiltSampleBrowser(), dir.Append(u"lumora.exe"));
}

// The answers of the browser's next starts ("key=value" lines).
inline bool SetSampleAnswers(std::string_view answers) {
  return base::CreateDirectory(SampleFolder()) &&
         base::WriteFile(SampleFolder().Append(u"answers.txt"), answers);
}

// One start of the browser: its version ("-" without a version resource)
// and its command line.
struct SampleLaunch {
  std::string version;
  std::string command_line;
};

inline std::vector<SampleLaunch> ReadSampleLaunches() {
  std::vector<SampleLaunch> launches;
  std::string text;
  if (!base::ReadFileToString(SampleFolder().Append(u"launches.txt"), &text)) {
    return launches;
  }
  for (std::string_view line : base::SplitStringPiece(
           text, "\n", base::WhitespaceHandling::kKeepWhitespace,
           base::SplitResult::kSplitWantNonEmpty)) {
    const size_t tab = line.find('\t');
    if (tab == std::string_view::npos) continue;
    launches.push_back(
        {std::string(line.substr(0, tab)), std::string(line.substr(tab + 1))});
  }
  return launches;
}

// Waits up to ten seconds for |count| recorded starts (for launches that
// nobody waits for).
inline std::vector<SampleLaunch> WaitForSampleLaunches(size_t count) {
  for (int i = 0; i < 1000; ++i) {
    std::vector<SampleLaunch> launches = ReadSampleLaunches();
    if (launches.size() >= count) return launches;
    base::PlatformThread::Sleep(base::Milliseconds(10));
  }
  return ReadSampleLaunches();
}

// Removes the record of starts. A browser that has just recorded its start
// may still hold the file open for a moment, so this retries for up to ten
// seconds; false if the record is still there.
inline bool ClearSampleLaunches() {
  const base::FilePath record = SampleFolder().Append(u"launches.txt");
  for (int i = 0; i < 1000; ++i) {
    if (base::DeleteFile(record) && !base::PathExists(record)) return true;
    base::PlatformThread::Sleep(base::Milliseconds(10));
  }
  return false;
}

// Starts the browser |exe| told to stay for thirty seconds (for updates
// while it runs) and waits until it has recorded its start; an invalid
// process when it does not start or record. The caller terminates it and
// clears the answers.
inline base::Process StartStayingBrowser(const base::FilePath& exe) {
  if (!SetSampleAnswers("stay_ms=30000\n")) return base::Process();
  // Counted before the start: the browser may record it at once.
  const size_t launched = ReadSampleLaunches().size();
  base::Process browser =
      base::LaunchProcess(u"\"" + exe.value() + u"\"", base::LaunchOptions());
  if (browser.IsValid() &&
      WaitForSampleLaunches(launched + 1).size() < launched + 1) {
    browser.Terminate(1, true);
    return base::Process();
  }
  return browser;
}

// Starts |dir|\lumora.exe and waits for it to end: the version it reports
// for itself ("-" without one), or what went wrong ("missing", "did not
// start", "did not end", "failed: <exit code>", "left no record"). The
// start is told apart from those of the set-up by its switch.
inline std::string ProbeSampleBrowser(const base::FilePath& dir) {
  const base::FilePath exe = dir.Append(u"lumora.exe");
  if (!base::PathExists(exe)) return "missing";
  base::Process process = base::LaunchProcess(
      u"\"" + exe.value() + u"\" --probe", base::LaunchOptions());
  if (!process.IsValid()) return "did not start";
  int exit_code = -1;
  if (!process.WaitForExitWithTimeout(base::Seconds(30), &exit_code)) {
    process.Terminate(1, true);
    return "did not end";
  }
  if (exit_code != 0) return "failed: " + std::to_string(exit_code);
  const std::vector<SampleLaunch> launches = ReadSampleLaunches();
  for (auto it = launches.rbegin(); it != launches.rend(); ++it) {
    if (it->command_line.find("--probe") != std::string::npos) {
      return it->version;
    }
  }
  return "left no record";
}

// Runs a host shell command quietly; its exit status.
inline int QuietShell(const std::string& command) {
  return system((command + " >/dev/null 2>&1").c_str());
}

// Packs a small browser of |version| as the set-up ships it, into the host
// folder |host_dir|: "lumora.7z" holding Lumora-bin\lumora.exe (the sample
// browser), Lumora-bin\lumora_proxy.exe and Lumora-bin\<version>\ with a
// library and a locale, and "lumora.packed.7z" holding that archive. The
// tree is left in |host_dir|/tree. Fast compression: tests pack many.
// Without |runnable| the executables are small placeholders, for tests that
// only unpack.
inline bool PackSampleBrowser(const std::string& host_dir,
                              const std::string& version,
                              bool runnable = true) {
  const std::string browser =
      runnable ? std::string(LUMORA_EXE_PATH) : host_dir + "/placeholder.exe";
  const std::string tree = host_dir + "/tree";
  const std::string bin = tree + "/Lumora-bin";
  const std::string dir = bin + "/" + version;
  return QuietShell("rm -rf '" + tree + "' '" + host_dir + "/lumora.7z' '" +
                    host_dir + "/lumora.packed.7z' && mkdir -p '" + dir +
                    "/Locales' && echo browser > '" + host_dir +
                    "/placeholder.exe' && cp '" + browser + "' '" + bin +
                    "/lumora.exe' && cp '" + browser + "' '" + bin +
                    "/lumora_proxy.exe' && echo 'library " + version + "' > '" +
                    dir + "/lumora.dll' && echo 'locale " + version + "' > '" +
                    dir + "/Locales/en-US.pak'") == 0 &&
         QuietShell("cd '" + tree + "' && 7zz a -t7z -mx=1 '" + host_dir +
                    "/lumora.7z' Lumora-bin") == 0 &&
         QuietShell("cd '" + host_dir + "' && 7zz a -t7z -m0=LZMA -mx=1 " +
                    "lumora.packed.7z lumora.7z") == 0;
}

}  // namespace installer::test

#endif  // INSTALLER_SETUP_TEST_SAMPLE_BROWSER_H_
