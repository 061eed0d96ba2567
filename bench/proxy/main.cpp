// bench-proxy: see bench/README.md. Numbers only; nothing here is a test.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "net/url.h"
#include "support/process.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

std::string exe_dir;

// HV_BUILD_DIR takes precedence; otherwise exe_dir is used, which main must have set before the
// first call.
std::string build_file(const std::string& name) {
  if (const char* d = std::getenv("HV_BUILD_DIR")) return std::string(d) + "/" + name;
  return exe_dir + "/" + name;
}

// One GET over a new connection; reads the whole answer, `bytes_per_sec` > 0 throttles the reading.
// Returns the body length (headers excluded), or -1.
long long fetch(int port, const std::string& target, double bytes_per_sec = 0, size_t chunk = 1 << 20) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  int one = 1;
  // Sends the small request at once instead of letting Nagle's algorithm hold it back, which would
  // distort the millisecond timings.
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  std::string req =
      "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\nConnection: close\r\n\r\n";
  // MSG_NOSIGNAL turns a connection closed by the peer into an error here; a SIGPIPE would end the
  // whole benchmark.
  if (::send(fd, req.data(), req.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(req.size())) {
    ::close(fd);
    return -1;
  }
  std::vector<char> buf(chunk);
  long long total = 0;
  long long header_end = -1;
  std::string head;
  auto t0 = Clock::now();
  for (;;) {
    ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
    if (n <= 0) break;
    if (header_end < 0) {
      // The headers may arrive split over several reads, so they are gathered until the blank line
      // is found, even when it straddles two reads.
      head.append(buf.data(), static_cast<size_t>(n));
      auto p = head.find("\r\n\r\n");
      if (p != std::string::npos) {
        header_end = static_cast<long long>(p + 4);
        // The read that completes the headers may already carry body bytes. With 1,000 bytes
        // gathered and the blank line found at 196, header_end is 200 and 800 bytes count as body.
        total = static_cast<long long>(head.size()) - header_end;
        head.clear();
      }
    } else {
      total += n;
    }
    if (bytes_per_sec > 0) {
      // The due time is reckoned from the start, not from the last read, so delays do not add up:
      // at 40,000,000 bytes/s, 20,000,000 bytes are due 0.5 s after t0. A due time already past
      // means no sleep.
      auto due = t0 + std::chrono::duration<double>(static_cast<double>(total) / bytes_per_sec);
      std::this_thread::sleep_until(std::chrono::time_point_cast<Clock::duration>(due));
    }
  }
  ::close(fd);
  return total;
}

// `key` includes the colon, as in "VmRSS:"; atol skips the blanks after it. Gives KiB, or -1 when
// the process or the line is not there.
long rss_kib(pid_t pid, const char* key) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(f, line))
    if (line.rfind(key, 0) == 0) return std::atol(line.c_str() + std::strlen(key));
  return -1;
}

// The time covers connecting as well as reading. A wrong length only prints a warning; the rate is
// still worked out from the bytes that came.
double mbps(int port, const std::string& target, long long expect) {
  auto t0 = Clock::now();
  long long n = fetch(port, target);
  double s = std::chrono::duration<double>(Clock::now() - t0).count();
  if (n != expect) std::fprintf(stderr, "warning: got %lld bytes of %lld from %s\n", n, expect, target.c_str());
  return static_cast<double>(n) / 1e6 / s;
}

double ms(int port, const std::string& target) {
  auto t0 = Clock::now();
  // fetch allocates and zeroes its buffer inside the timed span, so 64 KiB instead of the default
  // 1 MiB keeps that cost out of a timing this short.
  fetch(port, target, 0, 64 * 1024);
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

// Sorts its own copy, leaving the caller's order alone. `v` must not be empty; for an even count
// it takes the upper middle value, so of 200 the 101st smallest.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// The two ways are measured in turns (a, b, a, b, ...), so that a change in the machine's load between them
// weighs on both alike.
template <class F>
std::pair<std::vector<double>, std::vector<double>> in_turns(int rounds, F a, F b) {
  std::vector<double> ra, rb;
  for (int i = 0; i < rounds; ++i) {
    ra.push_back(a());
    rb.push_back(b());
  }
  return {ra, rb};
}

}  // namespace

int main(int argc, char** argv) {
  exe_dir = fs::absolute(fs::path(argv[0])).parent_path().string();
  double slow_mbps = 40;
  bool keep = false;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--slow-mbps" && i + 1 < argc)
      slow_mbps = std::atof(argv[++i]);
    else if (a == "--keep")
      keep = true;
  }
  fs::path dir = fs::temp_directory_path() / ("bench-proxy-" + std::to_string(::getpid()));
  fs::create_directories(dir / "home");
  const long long k300 = 300LL * 1000 * 1000, k1g = 1000LL * 1000 * 1000;
  // The comma expression creates the empty file first, because resize_file needs an existing one;
  // growing it then gives a file that reads as zeros without writing 300 MB.
  fs::resize_file((std::ofstream(dir / "big300.bin"), dir / "big300.bin"), static_cast<uintmax_t>(k300));
  fs::resize_file((std::ofstream(dir / "big1g.bin"), dir / "big1g.bin"), static_cast<uintmax_t>(k1g));
  {
    std::ofstream pl(dir / "list.m3u8");
    std::string text = "#EXTM3U\n#EXT-X-TARGETDURATION:4\n";
    // Adds whole entries until the text reaches 1,000 bytes, so it ends slightly above that. The
    // enclosing block closes the stream, which flushes the list to disk before the provider
    // starts.
    for (int i = 0; text.size() < 1000; ++i) text += "#EXTINF:4.0,\nsegment" + std::to_string(i) + ".ts\n";
    pl << text;
  }

  hvtest::Process provider({build_file("fake-provider"), dir.string()});
  // HOME points into the temporary folder, so what the helper keeps under HOME stays apart from
  // the user's own files.
  hvtest::Process helper({build_file("helper-host")}, {"HOME=" + (dir / "home").string()});
  int fp = provider.port(), hp = helper.port();
  std::string proxy_path = helper.listening_rest();
  auto via = [&](const std::string& path) {
    // The encoding keeps the whole provider URL, with its own ":" and "/", as the single value of
    // `url`.
    return proxy_path + "?url=" + net::form_urlencode("http://127.0.0.1:" + std::to_string(fp) + path);
  };

  // Each lambda has a type of its own, while in_turns takes one type F for both; wrapping them in
  // std::function makes them match.
  auto [td, tp] = in_turns(5, std::function<double()>([&] { return mbps(fp, "/big300.bin", k300); }),
                           std::function<double()>([&] { return mbps(hp, via("/big300.bin"), k300); }));
  double direct = *std::max_element(td.begin(), td.end()), proxied = *std::max_element(tp.begin(), tp.end());
  std::printf("300 MB file, best of 5 each: direct %.0f MB/s, through /proxy/ %.0f MB/s, ratio %.2f (goal >= 0.8)\n",
              direct, proxied, proxied / direct);

  const std::string list = via("/list.m3u8");
  std::function<double()> direct_list = [&] { return ms(fp, "/list.m3u8"); };
  std::function<double()> proxied_list = [&] { return ms(hp, list); };
  // The results are thrown away: first-use costs on either path stay out of the 200 rounds that
  // count.
  in_turns(20, direct_list, proxied_list);  // warm-up
  auto [d, p] = in_turns(200, direct_list, proxied_list);
  double ld = median(d), lp = median(p);
  std::vector<double> own;  // answered 400 at once: the helper server's own share
  for (int i = 0; i < 200; ++i) own.push_back(ms(hp, proxy_path));
  double lb = median(own);
  std::printf(
      "1 KB playlist, median of 200: direct %.3f ms, through /proxy/ %.3f ms, ratio %.2f (goal <= 3); "
      "a helper answer without provider request %.3f ms\n",
      ld, lp, lp / ld, lb);

  long before = rss_kib(helper.pid(), "VmRSS:");
  std::atomic<bool> done{false};
  long peak = before;
  // Only this thread touches `peak` while it runs; main reads it after the join, so it needs no
  // lock, unlike `done`, which both use at once and is atomic.
  std::thread sampler([&] {
    while (!done) {
      peak = std::max(peak, rss_kib(helper.pid(), "VmRSS:"));
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  });
  auto t0 = Clock::now();
  // At the default 40 MB/s the 1,000,000,000 bytes take about 25 s. The provider can deliver much
  // faster than this reader takes, so a helper that buffered the difference would show it in its
  // resident memory.
  long long got = fetch(hp, via("/big1g.bin"), slow_mbps * 1e6, 64 * 1024);
  double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  done = true;
  sampler.join();
  std::printf(
      "1 GB body read slowly through /proxy/ (%.0f MB/s, %.0f s, %lld bytes): helper RSS %.1f MiB before, peak %.1f "
      "MiB (+%.1f MiB)\n",
      slow_mbps, secs, got, before / 1024.0, peak / 1024.0, (peak - before) / 1024.0);

  if (!keep) fs::remove_all(dir);
  return 0;
}
