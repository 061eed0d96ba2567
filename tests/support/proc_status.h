// Test support: a running process's own figures, as the kernel keeps them (/proc/<pid>/status and /proc/<pid>/fd),
// and its child processes.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace hvtest {

// Whether this build runs under AddressSanitizer, whose shadow memory and quarantine of freed blocks make a
// process's resident memory several times its own: bounds on memory are checked in the plain build only.
#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool kAddressSanitizer = true;
#else
inline constexpr bool kAddressSanitizer = false;
#endif

// A field of /proc/<pid>/status as a number: kB for the memory fields (VmRSS, VmHWM), a count for Threads;
// -1 when the process or the field is gone.
inline long long proc_status(pid_t pid, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(field + ":", 0) == 0) return std::stoll(line.substr(field.size() + 1));
  return -1;
}

// The process's thread count once it has held still for half a second (at most 10 s): a server starts the threads
// that wait for requests after it announces its port, so a count taken at once can miss some of them.
inline long long settled_threads(pid_t pid) {
  long long count = proc_status(pid, "Threads");
  int still = 0;
  for (int i = 0; i < 200 && still < 10; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const long long now = proc_status(pid, "Threads");
    still = now == count ? still + 1 : 0;
    count = now;
  }
  return count;
}

// How many descriptors the process has open.
inline long long open_descriptors(pid_t pid) {
  std::error_code ec;
  long long n = 0;
  for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec))
    ++n;
  return n;
}

// The ids of the process's living (or unreaped) children.
inline std::vector<pid_t> child_processes(pid_t pid) {
  std::vector<pid_t> out;
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator("/proc", ec); !ec && it != std::filesystem::directory_iterator();
       it.increment(ec)) {
    const std::string name = it->path().filename();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(it->path() / "stat");
    std::string stat;
    std::getline(in, stat);
    auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 2));
    char state;
    pid_t ppid = 0;
    rest >> state >> ppid;
    if (ppid == pid) out.push_back(static_cast<pid_t>(std::stol(name)));
  }
  return out;
}

// The command line of a process, one argument per element.
inline std::vector<std::string> command_line(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
  std::vector<std::string> out;
  std::string arg;
  while (std::getline(in, arg, '\0')) out.push_back(arg);
  return out;
}

}  // namespace hvtest
