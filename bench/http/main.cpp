// bench-http: throughput of the helper's HTTP server over loopback.
//   streamed answers (chunked and with a length), requests per second on one keep-alive connection and with a new
//   connection per request, and the server's resident memory while it streams (a streamed body is never buffered).
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>

#include "net/http.h"
#include "support/raw_client.h"

using Clock = std::chrono::steady_clock;
// 2 GiB, 2,147,483,648 bytes: the ULL suffix matters, since 2 << 30 would overflow a 32-bit int.
constexpr std::uint64_t kStream = 2ULL << 30;

namespace {

class Zeros : public net::Reader {
 public:
  explicit Zeros(std::uint64_t total) : left_(total) {}
  // Makes up the zeros in the caller's buffer, so a 2 GiB body takes no memory of its own; once
  // left_ is used up it gives 0.
  std::size_t read(char* buf, std::size_t n) override {
    std::size_t k = static_cast<std::size_t>(std::min<std::uint64_t>(n, left_));
    std::memset(buf, 0, k);
    left_ -= k;
    return k;
  }

 private:
  std::uint64_t left_;
};

// stol skips the blanks after the 6 characters of "VmRSS:" and stops at the unit; 0 means the line
// was not found.
long rss_kib() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  return 0;
}

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

}  // namespace

int main() {
  auto created = net::Server::create("127.0.0.1", 0);
  if (!created) return std::fprintf(stderr, "%s\n", created.error().message.c_str()), 1;
  std::shared_ptr<net::Server> server = std::move(*created);
  const auto port = server->bound_address()->port;
  // Each request gets its own thread, so a long stream does not keep the loop from taking the next
  // one. The lambda's copy of the pointer keeps the server alive for this detached loop.
  std::thread([server] {
    while (auto r = server->next())
      std::thread([r = std::move(r)]() mutable {
        if (r->target() == "/chunked")
          r->respond(200, {}, std::make_unique<Zeros>(kStream), std::nullopt);
        else if (r->target() == "/length")
          r->respond(200, {}, std::make_unique<Zeros>(kStream), kStream);
        else
          r->respond_text(200, "ok");
      }).detach();
  }).detach();

  for (const char* target : {"/chunked", "/length"}) {
    hvtest::RawClient c(port);
    c.send(std::string("GET ") + target + " HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n");
    // Client and server share this process, so the figure covers both; the client's 64 KiB buffer
    // is on the stack.
    long rss_before = rss_kib(), rss_peak = rss_before;
    auto t = Clock::now();
    // Counts everything received, headers and chunk framing included.
    std::uint64_t got = 0;
    char buf[1 << 16];
    for (;;) {
      ssize_t n = ::recv(c.fd(), buf, sizeof buf, 0);
      if (n <= 0) break;
      got += static_cast<std::uint64_t>(n);
      // Samples about every 64 MiB: the mask gives the bytes past the last multiple. A read that
      // takes got from 67,108,000 to 67,110,000 passes 67,108,864 and leaves 1,136, below 65,536.
      // No read is larger than the buffer, so no multiple is missed.
      if ((got & ((64 << 20) - 1)) < sizeof buf) rss_peak = std::max(rss_peak, rss_kib());
    }
    double s = seconds_since(t);
    std::printf("stream %-8s %6.0f MB/s  (%llu bytes in %.2f s; resident memory grew by %ld KiB)\n", target,
                got / s / 1e6, static_cast<unsigned long long>(got), s, rss_peak - rss_before);
  }

  {
    constexpr int kRequests = 20000;
    hvtest::RawClient c(port);
    auto t = Clock::now();
    for (int i = 0; i < kRequests; ++i) {
      // The next request goes out only after read_response returns, so this measures round trips
      // one by one, without pipelining.
      c.send("GET /small HTTP/1.1\r\nHost: h\r\n\r\n");
      c.read_response();
    }
    std::printf("keep-alive      %6.0f requests/s\n", kRequests / seconds_since(t));
  }
  {
    constexpr int kRequests = 5000;
    auto t = Clock::now();
    for (int i = 0; i < kRequests; ++i) {
      // Built inside the loop, so the cost of connecting is part of the time.
      hvtest::RawClient c(port);
      c.send("GET /small HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n");
      c.read_response();
    }
    std::printf("new connection  %6.0f requests/s\n", kRequests / seconds_since(t));
  }
  return 0;
}
