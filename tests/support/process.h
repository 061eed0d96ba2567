// Test support: start a program (fake-provider, helper-host, ...) that prints "listening on <port>",
// wait for that line, and kill it (with its process group) when the object goes away.
#pragma once

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace hvtest {

// A file of the build folder (HV_BUILD_DIR, set by CTest), e.g. build_path("fake-provider").
inline std::string build_path(const std::string& name) {
  const char* dir = std::getenv("HV_BUILD_DIR");
#ifdef HV_BUILD_DIR_DEFAULT
  if (!dir) dir = HV_BUILD_DIR_DEFAULT;
#endif
  return std::string(dir ? dir : ".") + "/" + name;
}

// A file of the source tree (HV_SOURCE_DIR, set by CTest).
inline std::string source_path(const std::string& rel) {
  const char* dir = std::getenv("HV_SOURCE_DIR");
#ifdef HV_SOURCE_DIR_DEFAULT
  if (!dir) dir = HV_SOURCE_DIR_DEFAULT;
#endif
  return std::string(dir ? dir : ".") + "/" + rel;
}

class Process {
 public:
  // argv[0] is the program's path. `env` entries "NAME=value" are added to (or replace in) this process's environment.
  explicit Process(std::vector<std::string> argv, std::vector<std::string> env = {},
                   std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
    if (argv.empty()) throw std::invalid_argument("Process: empty argv");
    std::vector<std::string> envs;
    for (char** e = environ; *e; ++e) {
      std::string s = *e;
      bool replaced = false;
      for (const auto& add : env)
        if (s.substr(0, s.find('=') + 1) == add.substr(0, add.find('=') + 1)) replaced = true;
      if (!replaced) envs.push_back(s);
    }
    for (const auto& add : env) envs.push_back(add);
    std::vector<char*> cargv, cenv;
    for (auto& a : argv) cargv.push_back(a.data());
    cargv.push_back(nullptr);
    for (auto& e : envs) cenv.push_back(e.data());
    cenv.push_back(nullptr);

    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("Process: pipe failed");
    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("Process: fork failed");
    if (pid_ == 0) {
      ::setpgid(0, 0);
      ::dup2(fds[1], 1);
      ::dup2(fds[1], 2);
      ::execve(cargv[0], cargv.data(), cenv.data());
      const char msg[] = "exec failed\n";
      (void)!::write(2, msg, sizeof msg - 1);
      ::_exit(127);
    }
    ::setpgid(pid_, pid_);
    ::close(fds[1]);
    read_fd_ = fds[0];
    reader_ = std::thread([this] { read_loop(); });
    std::unique_lock<std::mutex> lock(mutex_);
    if (!cv_.wait_for(lock, timeout, [this] { return port_ != 0 || eof_; }) || port_ == 0) {
      std::string out = output_;
      lock.unlock();
      stop();
      throw std::runtime_error("Process: no \"listening on\" line from " + argv[0] + "; output:\n" + out);
    }
  }

  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;
  ~Process() { stop(); }

  int port() const { return port_; }
  pid_t pid() const { return pid_; }
  // The words after the port on the "listening on <port> ..." line (helper-host prints its proxy path there).
  std::string listening_rest() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return rest_;
  }

  // Everything the program wrote to stdout and stderr so far.
  std::string output() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return output_;
  }

  // Kills the program and its process group and waits for it; safe to call twice.
  void stop() {
    if (pid_ > 0) {
      ::kill(-pid_, SIGKILL);
      ::kill(pid_, SIGKILL);
      int status = 0;
      ::waitpid(pid_, &status, 0);
      pid_ = -1;
    }
    if (reader_.joinable()) reader_.join();
    if (read_fd_ >= 0) {
      ::close(read_fd_);
      read_fd_ = -1;
    }
  }

 private:
  void read_loop() {
    char buf[4096];
    for (;;) {
      ssize_t n = ::read(read_fd_, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      std::lock_guard<std::mutex> lock(mutex_);
      if (n <= 0) {
        eof_ = true;
        cv_.notify_all();
        return;
      }
      output_.append(buf, static_cast<size_t>(n));
      if (port_ == 0) {
        auto pos = output_.find("listening on ");
        if (pos != std::string::npos) {
          auto nl = output_.find('\n', pos);
          if (nl != std::string::npos) {
            port_ = std::atoi(output_.c_str() + pos + 13);
            std::string line = output_.substr(pos + 13, nl - pos - 13);
            auto sp = line.find(' ');
            rest_ = sp == std::string::npos ? "" : line.substr(sp + 1);
            while (!rest_.empty() && (rest_.back() == '\r' || rest_.back() == ' ')) rest_.pop_back();
            cv_.notify_all();
          }
        }
      }
    }
  }

  pid_t pid_ = -1;
  int read_fd_ = -1;
  int port_ = 0;
  bool eof_ = false;
  std::thread reader_;
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::string output_;
  std::string rest_;
};

// Runs a program to its end (stdin from /dev/null); returns its exit status (-1 when it did not exit normally)
// and everything it wrote to stdout and stderr.
struct RunResult {
  int status = -1;
  std::string output;
};
inline RunResult run(std::vector<std::string> argv) {
  RunResult out;
  std::vector<char*> cargv;
  for (auto& a : argv) cargv.push_back(a.data());
  cargv.push_back(nullptr);
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return out;
  pid_t pid = ::fork();
  if (pid < 0) return out;
  if (pid == 0) {
    int devnull = ::open("/dev/null", O_RDONLY);
    ::dup2(devnull, 0);
    ::dup2(fds[1], 1);
    ::dup2(fds[1], 2);
    ::execv(cargv[0], cargv.data());
    ::_exit(127);
  }
  ::close(fds[1]);
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fds[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.output.append(buf, static_cast<size_t>(n));
  }
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  out.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return out;
}

// Runs Debian's ffmpeg quietly ("-nostdin -y -v error" before `args`); throws std::runtime_error with its output
// when it fails.
inline void ffmpeg(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"/usr/bin/ffmpeg", "-nostdin", "-y", "-v", "error"};
  argv.insert(argv.end(), args.begin(), args.end());
  auto r = run(argv);
  if (r.status != 0) throw std::runtime_error("ffmpeg failed: " + r.output);
}

}  // namespace hvtest
