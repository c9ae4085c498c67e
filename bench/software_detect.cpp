// What the broadcasting-software detection costs the event loop per poll of
// the UI: a detection with warm caches and unchanged files (one file-status
// query per file, no read, a fresh process list), beside the bare
// file-status queries of the same files; and one process listing from /proc,
// with the machine topped up to a few hundred processes by idle children
// (started here, stopped by pid).
//
// Prints the median and best of `passes` runs, in milliseconds.
//
//   make bench && ./build/bench/bench/software_detect [passes] [processes]
#include "platform/process_list.hpp"
#include "platform/temp_file.hpp"
#include "software/streaming_software.hpp"

#include <fmt/format.h>

#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

extern char** environ;

using namespace qh;
namespace fs = std::filesystem;

namespace {

double now_s() { return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count(); }

struct Figures {
  double median_ms;
  double best_ms;
};

// `passes` timings of `reps` calls of `fn`, per call.
Figures measure(int passes, int reps, const std::function<void()>& fn) {
  std::vector<double> times;
  for (int p = 0; p < passes; ++p) {
    const double t0 = now_s();
    for (int i = 0; i < reps; ++i) fn();
    times.push_back((now_s() - t0) / reps * 1e3);
  }
  std::sort(times.begin(), times.end());
  return {times[times.size() / 2], times.front()};
}

void write(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << text;
}

size_t process_count() {
  size_t n = 0;
  for (const auto& e : fs::directory_iterator("/proc")) {
    const std::string name = e.path().filename();
    n += !name.empty() && std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; });
  }
  return n;
}

}  // namespace

int main(int argc, char** argv) {
  const int passes = argc > 1 ? std::max(1, std::atoi(argv[1])) : 21;
  const size_t want_processes = argc > 2 ? size_t(std::max(0, std::atoi(argv[2]))) : 300;

  // An OBS Studio settings folder as OBS 31 leaves it.
  const fs::path base = fs::path(platform::private_temp_folder()) / fmt::format("software-detect-{}", ::getpid());
  const fs::path obs = base / "obs-studio";
  const fs::path profile = obs / "basic" / "profiles" / "Main";
  write(obs / "user.ini", "[General]\nPre31Migrated=true\n\n[Basic]\nProfile=Stream\nProfileDir=Main\n");
  write(obs / "global.ini", "[General]\nLastVersion=503316480\n");
  write(
      profile / "service.json",
      R"({"type": "rtmp_custom", "settings": {"server": "rtmp://127.0.0.1:1935/live", "key": "k", "use_auth": false, "bwtest": false}})");
  write(profile / "basic.ini",
        "[General]\nName=Stream\n\n[Output]\nMode=Simple\n\n[Stream1]\nEnableMultitrackVideo=false\n"
        "MultitrackExtraCanvas=\n\n[Video]\nBaseCX=1920\nBaseCY=1080\n");

  // Idle children up to the wanted number of processes.
  std::vector<pid_t> children;
  while (process_count() < want_processes && children.size() < want_processes) {
    char sleep_path[] = "/bin/sleep";
    char seconds[] = "600";
    char* args[] = {sleep_path, seconds, nullptr};
    pid_t pid = -1;
    if (::posix_spawn(&pid, sleep_path, nullptr, nullptr, args, environ) != 0) break;
    children.push_back(pid);
  }

  software::SoftwareWatcher watcher(base);
  watcher.detect("obs", 1935);  // caches warm, process list fresh for 10 s
  const Figures detect = measure(passes, 200, [&] { watcher.detect("obs", 1935); });
  const fs::path files[] = {obs,
                            obs / "user.ini",
                            profile / "service.json",
                            profile / "basic.ini",
                            base / "slobs-client",
                            obs / "global.ini"};
  const Figures stats = measure(passes, 200, [&] {
    struct stat st {};
    for (const auto& f : files) ::stat(f.c_str(), &st);
  });
  size_t names = 0;
  const Figures listing = measure(passes, 5, [&] { names = software::process_names().size(); });
  const size_t processes = process_count();

  for (pid_t pid : children) ::kill(pid, SIGKILL);
  for (pid_t pid : children) ::waitpid(pid, nullptr, 0);
  fs::remove_all(base);

  fmt::print("software_detect: {} passes\n", passes);
  fmt::print("  detect, warm caches, unchanged files   median {:.4f} ms  best {:.4f} ms\n", detect.median_ms,
             detect.best_ms);
  fmt::print("  six file-status queries alone          median {:.4f} ms  best {:.4f} ms\n", stats.median_ms,
             stats.best_ms);
  fmt::print("  one /proc listing ({} processes, {} names)  median {:.3f} ms  best {:.3f} ms\n", processes, names,
             listing.median_ms, listing.best_ms);
  return 0;
}
