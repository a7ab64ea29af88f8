// The installer's two-step unpack (the packed archive, then the archive it
// holds) against the 7-Zip tool's "x" of the same archives: medians of the
// repetitions, their ratio, and the peak resident memory of each side. Each
// run is a child process of its own, so its peak is its own.
//
//   unpack_bench --archive=<packed.7z> --inner=<name inside> --work=<dir>
//                [--reps=N] [--mapped-bytes=N] [--ours-only]
//
// --mapped-bytes is the size of the temporary file our unpack maps (the
// largest shared folder's unpacked size): the memory goal is our peak at
// most the tool's plus that, and the run prints whether it is met.
// --ours-only skips the tool's runs and the comparison, for profiling.
#include <fcntl.h>
#include <spawn.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <sys/resource.h>
#include <sys/wait.h>

#include "base/files/file_path.h"
#include "base/strings/utf_string_conversions.h"
#include "installer/util/lzma_util.h"
#include "tools/bench/bench_util.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;

struct Run {
  double seconds = 0;
  // User and system time of the run's processes: steadier than the wall
  // time on a machine that other work shares.
  double cpu_seconds = 0;
  long peak_kib = 0;
  bool ok = false;
};

// The Windows form of a host path: the stand-in's Z: drive is the host's
// root.
base::FilePath WindowsPath(const fs::path& host) {
  std::string text = "Z:" + fs::absolute(host).string();
  for (char& c : text) {
    if (c == '/') c = '\\';
  }
  return base::FilePath(base::UTF8ToUTF16(text));
}

// Waits for |pid|; adds its peak memory to |run|.
bool Wait(pid_t pid, Run* run) {
  int status = 0;
  rusage usage = {};
  if (wait4(pid, &status, 0, &usage) != pid) return false;
  run->peak_kib = std::max(run->peak_kib, usage.ru_maxrss);
  for (const timeval& time : {usage.ru_utime, usage.ru_stime})
    run->cpu_seconds += time.tv_sec + time.tv_usec / 1e6;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

Run RunOurs(const fs::path& archive, const std::string& inner,
            const fs::path& out, bool print_steps) {
  Run run;
  const bench::Clock::time_point start = bench::Clock::now();
  const pid_t pid = fork();
  if (pid == 0) {
    const base::FilePath first = WindowsPath(out / "packed");
    const base::FilePath second = WindowsPath(out / "files");
    const bench::Clock::time_point outer_start = bench::Clock::now();
    int status = installer::LzmaUtil::UnPackArchive(WindowsPath(archive), first,
                                                    nullptr);
    const double outer = bench::Seconds(outer_start);
    const bench::Clock::time_point inner_start = bench::Clock::now();
    if (status == 0) {
      status = installer::LzmaUtil::UnPackArchive(
          first.Append(base::UTF8ToUTF16(inner)), second, nullptr);
    }
    if (print_steps) {
      printf("  outer step %.3f s, inner step %.3f s\n", outer,
             bench::Seconds(inner_start));
      fflush(stdout);
    }
    if (status != 0) fprintf(stderr, "unpack status %d\n", status);
    _exit(status == 0 ? 0 : 1);
  }
  run.ok = pid > 0 && Wait(pid, &run);
  run.seconds = bench::Seconds(start);
  return run;
}

bool Spawn(const std::vector<std::string>& arguments, Run* run) {
  std::vector<char*> argv;
  for (const std::string& argument : arguments) {
    argv.push_back(const_cast<char*>(argument.c_str()));
  }
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  const int error =
      posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  return error == 0 && Wait(pid, run);
}

Run RunTool(const fs::path& archive, const std::string& inner,
            const fs::path& out, const char* threads) {
  Run run;
  const bench::Clock::time_point start = bench::Clock::now();
  std::vector<std::string> first = {
      "7zz",           "x", "-y", "-bd", "-o" + (out / "packed").string(),
      archive.string()};
  std::vector<std::string> second = {"7zz",
                                     "x",
                                     "-y",
                                     "-bd",
                                     "-o" + (out / "files").string(),
                                     (out / "packed" / inner).string()};
  if (threads) {
    first.insert(first.begin() + 2, threads);
    second.insert(second.begin() + 2, threads);
  }
  run.ok = Spawn(first, &run) && Spawn(second, &run);
  run.seconds = bench::Seconds(start);
  return run;
}

// Relative path -> contents of every file under |root|.
std::map<std::string, std::string> ReadTree(const fs::path& root) {
  std::map<std::string, std::string> tree;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    if (!entry.is_regular_file()) continue;
    std::ifstream in(entry.path(), std::ios::binary);
    tree[fs::relative(entry.path(), root).string()] =
        std::string(std::istreambuf_iterator<char>(in), {});
  }
  return tree;
}

std::string Option(int argc, char** argv, const std::string& name,
                   const std::string& fallback) {
  const std::string prefix = "--" + name + "=";
  for (int i = 1; i < argc; ++i) {
    const std::string argument = argv[i];
    if (argument.rfind(prefix, 0) == 0) return argument.substr(prefix.size());
  }
  return fallback;
}

struct Series {
  const char* name;
  std::vector<double> seconds;
  std::vector<double> cpu_seconds;
  long peak_kib = 0;
};

}  // namespace

int main(int argc, char** argv) {
  const fs::path archive = Option(argc, argv, "archive", "");
  const std::string inner = Option(argc, argv, "inner", "");
  const fs::path work = Option(argc, argv, "work", "");
  const int reps = std::atoi(Option(argc, argv, "reps", "5").c_str());
  const double mapped_mib =
      std::atof(Option(argc, argv, "mapped-bytes", "0").c_str()) / (1 << 20);
  bool ours_only = false;
  for (int i = 1; i < argc; ++i) {
    if (std::string(argv[i]) == "--ours-only") ours_only = true;
  }
  if (archive.empty() || inner.empty() || work.empty() || reps < 1) {
    fprintf(stderr, "usage: unpack_bench --archive=<packed.7z> "
                    "--inner=<name> --work=<dir> [--reps=N]\n");
    return 2;
  }
  fs::create_directories(work);
  // A machine of its own for the platform stand-in.
  setenv("WIN32_MACHINE_ROOT", (work / "machine").c_str(), 1);

  Series ours{"ours"};
  Series tool{"7zz x"};
  Series tool_single{"7zz x -mmt=1"};
  bool compared = false;
  for (int rep = 0; rep < reps; ++rep) {
    const fs::path ours_out = work / "ours";
    const fs::path tool_out = work / "tool";
    fs::remove_all(ours_out);
    fs::remove_all(tool_out);
    fs::create_directories(ours_out);
    fs::create_directories(tool_out);
    sync();
    const Run a = RunOurs(archive, inner, ours_out, ours_only);
    if (ours_only) {
      printf("ours %.3f s   cpu %.3f s   peak %.1f MB   %s\n", a.seconds,
             a.cpu_seconds, a.peak_kib / 1024.0, a.ok ? "ok" : "failed");
      continue;
    }
    sync();
    const Run b = RunTool(archive, inner, tool_out, nullptr);
    if (!a.ok || !b.ok) {
      fprintf(stderr, "a run failed (ours %d, tool %d)\n", a.ok, b.ok);
      return 1;
    }
    if (!compared) {
      compared = true;
      // In a child of its own: the trees' memory would otherwise stay with
      // this process and count in the peak of every later run it forks.
      const pid_t pid = fork();
      if (pid == 0) {
        _exit(ReadTree(ours_out / "files") == ReadTree(tool_out / "files") ? 0
                                                                           : 1);
      }
      Run ignored;
      if (pid < 0 || !Wait(pid, &ignored)) {
        fprintf(stderr, "the unpacked trees differ\n");
        return 1;
      }
      printf("trees identical\n");
    }
    fs::remove_all(tool_out);
    fs::create_directories(tool_out);
    sync();
    const Run c = RunTool(archive, inner, tool_out, "-mmt=1");
    for (auto [series, run] : {std::pair{&ours, a}, std::pair{&tool, b},
                               std::pair{&tool_single, c}}) {
      series->seconds.push_back(run.seconds);
      series->cpu_seconds.push_back(run.cpu_seconds);
      series->peak_kib = std::max(series->peak_kib, run.peak_kib);
    }
  }
  fs::remove_all(work / "ours");
  fs::remove_all(work / "tool");
  if (ours_only) return 0;
  for (const Series* series : {&ours, &tool, &tool_single}) {
    printf("%-14s median %7.3f s   cpu %7.3f s   peak %7.1f MB\n", series->name,
           bench::Median(series->seconds), bench::Median(series->cpu_seconds),
           series->peak_kib / 1024.0);
  }
  printf("ratio ours / 7zz x:        %.3f\n",
         bench::Median(ours.seconds) / bench::Median(tool.seconds));
  printf("ratio ours / 7zz x -mmt=1: %.3f\n",
         bench::Median(ours.seconds) / bench::Median(tool_single.seconds));
  printf("cpu ratio ours / 7zz x -mmt=1: %.3f\n",
         bench::Median(ours.cpu_seconds) /
             bench::Median(tool_single.cpu_seconds));
  if (mapped_mib > 0) {
    const double ours_mib = ours.peak_kib / 1024.0;
    const double bound_mib = tool.peak_kib / 1024.0 + mapped_mib;
    printf("peak bound: 7zz x %.1f MB + mapped file %.1f MB = %.1f MB;"
           " ours %.1f MB: %s by %.1f MB\n",
           tool.peak_kib / 1024.0, mapped_mib, bound_mib, ours_mib,
           ours_mib <= bound_mib ? "met" : "NOT met",
           std::abs(bound_mib - ours_mib));
  }
  return 0;
}
