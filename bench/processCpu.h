// What the benches read of a running process: a file of /proc whole, the CPU
// time of a process (every thread) and of the calling thread, and the
// voluntary context switches of each of its threads. Inline and stateless;
// any thread.
#pragma once

#include <sys/resource.h>
#include <sys/types.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

inline std::string fileText(const std::string& path) {
  std::ifstream in(path);
  std::stringstream content;
  content << in.rdbuf();
  return content.str();
}

// User plus system CPU of one process, all its threads, in microseconds.
inline double cpuMicros(pid_t pid) {
  std::string stat = fileText("/proc/" + std::to_string(pid) + "/stat");
  size_t paren = stat.rfind(')');
  if (paren == std::string::npos) return 0;
  std::istringstream fields(stat.substr(paren + 2));
  std::string field;
  double ticks = 0;
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i == 14 || i == 15) ticks += std::stod(field);
  }
  return ticks * 1e6 / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// User plus system CPU of the calling thread, in microseconds.
inline double threadCpuMicros() {
  rusage usage{};
  ::getrusage(RUSAGE_THREAD, &usage);
  auto micros = [](const timeval& t) { return t.tv_sec * 1e6 + static_cast<double>(t.tv_usec); };
  return micros(usage.ru_utime) + micros(usage.ru_stime);
}

// The voluntary context switches (its wake-ups from a wait) of each thread of
// `pid`, by thread ID.
inline std::map<long, long> voluntarySwitchesByThread(pid_t pid) {
  std::map<long, long> switches;
  std::error_code error;
  std::filesystem::path tasks = "/proc/" + std::to_string(pid) + "/task";
  for (const auto& task : std::filesystem::directory_iterator(tasks, error)) {
    std::string status = fileText((task.path() / "status").string());
    size_t at = status.find("\nvoluntary_ctxt_switches:");
    if (at == std::string::npos) continue;
    switches[std::stol(task.path().filename().string())] =
        std::stol(status.substr(at + sizeof("\nvoluntary_ctxt_switches:") - 1));
  }
  return switches;
}
