// Starts a program of the build folder as a child process with extra environment, reads its stdout by line, and
// kills it (by its own pid) when the object goes away.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <vector>

// Merges the inherited environment with the overrides, spawns the program with its stdout on a
// pipe, and hands that output out line by line. The constructor fills pid_ and out_, where -1
// means there is nothing to kill or close; read_line keeps bytes beyond the current line in buf_
// for the next call.
extern char** environ;

namespace testing_support {

inline std::string build_dir() {
  const char* b = std::getenv("HV_BUILD_DIR");
  return b ? b : ".";
}

class Child {
 public:
  Child(const std::string& program, const std::map<std::string, std::string>& env_overrides) {
    std::map<std::string, std::string> env;
    // Collected in a map, so that an override replaces an inherited name instead of standing
    // beside it. The cut is at the first '=': "A=b=c" gives A the value "b=c".
    for (char** e = environ; *e; ++e) {
      std::string kv = *e;
      auto eq = kv.find('=');
      if (eq != std::string::npos) env[kv.substr(0, eq)] = kv.substr(eq + 1);
    }
    for (const auto& [k, v] : env_overrides) env[k] = v;
    std::vector<std::string> strings;
    for (const auto& [k, v] : env) strings.push_back(k + "=" + v);
    std::vector<char*> envp;
    // These pointers lead into strings, so that vector must be complete first and outlive the
    // spawn.
    for (auto& s : strings) envp.push_back(s.data());
    envp.push_back(nullptr);
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
    std::string path = program;
    char* argv[] = {path.data(), nullptr};
    if (posix_spawn(&pid_, path.c_str(), &fa, nullptr, argv, envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    ::close(fds[1]);
    // The parent's write end had to be closed first, or read would see no end of file when the
    // child exits.
    out_ = fds[0];
  }
  ~Child() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (out_ >= 0) ::close(out_);
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t pid() const { return pid_; }
  // One line of the child's standard output (without the line feed), or nullopt on end or time-out.
  std::optional<std::string> read_line(std::chrono::milliseconds timeout = std::chrono::milliseconds(20000)) {
    // One deadline covers the whole line, however many reads it takes.
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      auto nl = buf_.find('\n');
      if (nl != std::string::npos) {
        std::string line = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        return line;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd p{out_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) != 1) return std::nullopt;
      char b[4096];
      ssize_t n = ::read(out_, b, sizeof b);
      // An unfinished last line stays in buf_ and is not returned.
      if (n <= 0) return std::nullopt;
      buf_.append(b, static_cast<std::size_t>(n));
    }
  }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  std::string buf_;
};

}  // namespace testing_support
