// Measures the platform stand-in's file layer against the raw system in the
// same run: each case alternates the two sides over several repetitions and
// prints the medians and their ratio.
//
//   files_bench [--reps N] [--work DIR]
//
// Cases: creating 10,000 small files in one folder (CreateFileW, WriteFile,
// CloseHandle vs open, write, close); copying a 150 MB tree of 2,000 files
// (base::DoCopyDirectory, the installer's copy, vs "cp -r"); and the first
// use of a new machine root vs one that exists already (each in a fresh
// process).
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <sys/wait.h>

#include "base/files/file_path.h"
#include "base/files/file_util.h"
#include "base/files/file_util_delete_copy_move.h"
#include "tools/bench/bench_util.h"
#include "win32/advapi32/registry.h"
#include "win32/kernel32/file_api.h"
#include "win32/kernel32/file_system.h"
#include "win32/kernel32/handles.h"
#include "win32/kernel32/last_error.h"

namespace {

using bench::Clock;

using bench::Seconds;

using bench::Median;

std::u16string Wide(const std::string& text) {
  return std::u16string(text.begin(), text.end());
}

void RemoveTree(const std::string& host_path) {
  const std::string command = "rm -rf '" + host_path + "'";
  if (system(command.c_str()) != 0) fprintf(stderr, "rm failed\n");
}

void Report(const char* name, const std::vector<double>& ours,
            const std::vector<double>& raw, const char* goal) {
  const double a = Median(ours);
  const double b = Median(raw);
  printf("%-34s ours %9.2f ms  raw %9.2f ms  ratio %5.2fx  (%s)\n", name,
         a * 1000, b * 1000, a / b, goal);
  fflush(stdout);
}

constexpr int kSmallFiles = 10000;
constexpr char kSmallData[] = "a small file of a hundred bytes or so, the size "
                              "of a manifest or a short settings file.\n";

double CreateSmallOurs(const std::string& folder_windows) {
  win32::CreateDirectoryW(Wide(folder_windows).c_str(), nullptr);
  const auto start = Clock::now();
  for (int i = 0; i < kSmallFiles; ++i) {
    const std::u16string name =
        Wide(folder_windows + "\\File" + std::to_string(i) + ".txt");
    win32::HANDLE file = win32::CreateFileW(
        name.c_str(), win32::GENERIC_WRITE, 0, nullptr, win32::CREATE_NEW,
        win32::FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == win32::INVALID_HANDLE_VALUE) {
      fprintf(stderr, "CreateFileW failed: %u\n", win32::GetLastError());
      exit(1);
    }
    win32::DWORD written = 0;
    win32::WriteFile(file, kSmallData, sizeof(kSmallData) - 1, &written,
                     nullptr);
    win32::CloseHandle(file);
  }
  return Seconds(start);
}

double CreateSmallRaw(const std::string& folder_host) {
  mkdir(folder_host.c_str(), 0755);
  const auto start = Clock::now();
  for (int i = 0; i < kSmallFiles; ++i) {
    const std::string name = folder_host + "/File" + std::to_string(i) + ".txt";
    const int fd =
        open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0) {
      perror("open");
      exit(1);
    }
    if (write(fd, kSmallData, sizeof(kSmallData) - 1) < 0) perror("write");
    close(fd);
  }
  return Seconds(start);
}

// 2,000 files of 75 KiB (about 150 MB) in 20 folders of 100.
void MakeTree(const std::string& host_root) {
  mkdir(host_root.c_str(), 0755);
  std::vector<char> data(75 * 1024);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7);
  for (int d = 0; d < 20; ++d) {
    const std::string folder = host_root + "/Folder" + std::to_string(d);
    mkdir(folder.c_str(), 0755);
    for (int f = 0; f < 100; ++f) {
      const std::string name = folder + "/Part" + std::to_string(f) + ".bin";
      const int fd = open(name.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      data[0] = static_cast<char>(f);
      if (write(fd, data.data(), data.size()) < 0) perror("write");
      close(fd);
    }
  }
}

// Runs this program again with |flag| and a machine root of |root|; the
// child prints its own timings in seconds: the total, then its parts (the
// machine root, the first file, the first registry key), which land in
// |parts| when given.
double RunChild(const std::string& root, const char* flag,
                std::vector<double>* parts = nullptr) {
  const std::string command = "WIN32_MACHINE_ROOT='" + root + "' /proc/" +
                              std::to_string(getpid()) + "/exe " + flag;
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) exit(1);
  char line[256] = {};
  double seconds = 0;
  if (fgets(line, sizeof(line), pipe)) {
    double values[4] = {};
    if (sscanf(line, "%lf %lf %lf %lf", &values[0], &values[1], &values[2],
               &values[3]) == 4) {
      seconds = values[0];
      if (parts) parts->assign(values + 1, values + 4);
    }
  }
  pclose(pipe);
  return seconds;
}

// The child of the first-use case: the first calls an installer makes on a
// machine (a file, a registry key), timed from before the first one.
int FirstUseChild() {
  const auto start = Clock::now();
  win32::GetFileAttributesW(u"C:\\");
  const double root = Seconds(start);
  win32::HANDLE file = win32::CreateFileW(
      u"C:\\Users\\Public\\first_use.txt", win32::GENERIC_WRITE, 0, nullptr,
      win32::CREATE_ALWAYS, win32::FILE_ATTRIBUTE_NORMAL, nullptr);
  win32::CloseHandle(file);
  const double first_file = Seconds(start);
  win32::HKEY key = nullptr;
  win32::RegOpenKeyExW(win32::HKEY_LOCAL_MACHINE, u"SOFTWARE", 0,
                       win32::KEY_READ, &key);
  if (key) win32::RegCloseKey(key);
  const double total = Seconds(start);
  printf("%.9f %.9f %.9f %.9f\n", total, root, first_file - root,
         total - first_file);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  int reps = 5;
  std::string work = "/tmp/quisk_files_bench." + std::to_string(getpid());
  for (int i = 1; i < argc; ++i) {
    if (!strcmp(argv[i], "--first-use")) return FirstUseChild();
    if (!strcmp(argv[i], "--reps") && i + 1 < argc) reps = atoi(argv[++i]);
    if (!strcmp(argv[i], "--work") && i + 1 < argc) work = argv[++i];
  }
  mkdir(work.c_str(), 0755);
  const std::string root = work + "/machine";
  setenv("WIN32_MACHINE_ROOT", root.c_str(), 1);
  const std::string drive_c = root + "/drive_c";
  win32::GetFileAttributesW(u"C:\\");  // Creates the machine root.
  win32::CreateDirectoryW(u"C:\\Bench", nullptr);

  std::vector<double> ours, raw;
  for (int r = 0; r < reps; ++r) {
    ours.push_back(CreateSmallOurs("C:\\Bench\\Small" + std::to_string(r)));
    raw.push_back(CreateSmallRaw(drive_c + "/Bench/Raw" + std::to_string(r)));
    RemoveTree(drive_c + "/Bench/Small" + std::to_string(r));
    RemoveTree(drive_c + "/Bench/Raw" + std::to_string(r));
  }
  Report("10,000 small files", ours, raw, "goal under 2x");

  MakeTree(drive_c + "/Bench/Tree");
  ours.clear();
  raw.clear();
  for (int r = 0; r < reps; ++r) {
    const auto start = Clock::now();
    if (!base::DoCopyDirectory(base::FilePath(u"C:\\Bench\\Tree"),
                               base::FilePath(u"C:\\Bench\\Copy"), true,
                               false)) {
      fprintf(stderr, "DoCopyDirectory failed\n");
      return 1;
    }
    ours.push_back(Seconds(start));
    const auto raw_start = Clock::now();
    const std::string command =
        "cp -r '" + drive_c + "/Bench/Tree' '" + drive_c + "/Bench/RawCopy'";
    if (system(command.c_str()) != 0) return 1;
    raw.push_back(Seconds(raw_start));
    RemoveTree(drive_c + "/Bench/Copy");
    RemoveTree(drive_c + "/Bench/RawCopy");
  }
  Report("150 MB tree of 2,000 files", ours, raw, "goal under 1.2x");
  RemoveTree(drive_c + "/Bench/Tree");

  // First use: a fresh root each time against the root above, which exists.
  std::vector<double> fresh, existing;
  std::vector<double> fresh_parts[3], existing_parts[3];
  for (int r = 0; r < reps; ++r) {
    const std::string new_root = work + "/fresh" + std::to_string(r);
    std::vector<double> parts;
    fresh.push_back(RunChild(new_root, "--first-use", &parts));
    for (size_t i = 0; i < parts.size() && i < 3; ++i) {
      fresh_parts[i].push_back(parts[i]);
    }
    existing.push_back(RunChild(root, "--first-use", &parts));
    for (size_t i = 0; i < parts.size() && i < 3; ++i) {
      existing_parts[i].push_back(parts[i]);
    }
    RemoveTree(new_root);
  }
  const double extra = Median(fresh) - Median(existing);
  printf("%-34s new  %9.2f ms  old %9.2f ms  extra %6.2f ms  (goal under "
         "50 ms extra)\n",
         "first use of a machine root", Median(fresh) * 1000,
         Median(existing) * 1000, extra * 1000);
  const char* const kPartNames[3] = {
      "  machine root (C:\\)", "  first file (arena)", "  first registry key"};
  for (int i = 0; i < 3; ++i) {
    if (fresh_parts[i].empty() || existing_parts[i].empty()) continue;
    printf("%-34s new  %9.2f ms  old %9.2f ms\n", kPartNames[i],
           Median(fresh_parts[i]) * 1000, Median(existing_parts[i]) * 1000);
  }
  RemoveTree(work);
  return 0;
}
