#include "server/server.h"

#include <arpa/inet.h>
#include <malloc.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/random.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <mutex>
#include <thread>

#include "base/log.h"
#include "convert/convert.h"
#include "ends/ends.h"
#include "net/thread.h"
#include "remux/remux.h"
#include "server/page_routes.h"
#include "server/proxy.h"

namespace server {

using base::log_line;

namespace {

constexpr std::uint16_t kPreferredPort = 47130;
constexpr int kAllocatorArenas = 4;

struct Slot {
  std::shared_ptr<net::Server> server;
  std::uint16_t port = 0;
};

// SERVER: the current server and its port. Held only to read or replace the pair.
std::mutex SERVER_LOCK;
std::optional<Slot> SERVER;

base::HelperContext STARTED;  // written once by start, before any thread reads it
net::ServerLimits LIMITS;     // written (if at all) before start

void store_server(std::shared_ptr<net::Server> server, std::uint16_t port) {
  std::shared_ptr<net::Server> previous;
  {
    std::lock_guard lock(SERVER_LOCK);
    if (SERVER) previous = std::move(SERVER->server);
    SERVER = Slot{std::move(server), port};
  }
  // `previous` is released here, outside the lock: releasing may close a socket.
}

void take_out_server(const std::shared_ptr<net::Server>& given_up) {
  std::shared_ptr<net::Server> previous;
  {
    std::lock_guard lock(SERVER_LOCK);
    if (SERVER && SERVER->server == given_up) {
      previous = std::move(SERVER->server);
      SERVER.reset();
    }
  }
}

void request_thread(const base::HelperContext& context, net::RequestPtr request) {
  try {
    handle_request(context, std::move(request));
  } catch (const std::exception& e) {
    std::fprintf(stderr, "helper: request handler failed: %s\n", e.what());
  } catch (...) {
    std::fprintf(stderr, "helper: request handler failed\n");
  }
}

bool spawn(auto&& fn) {
  try {
    net::start_detached(std::forward<decltype(fn)>(fn));
    return true;
  } catch (const std::system_error& e) {
    // No thread: the work is dropped.
    std::fprintf(stderr, "helper: could not start a thread: %s\n", e.what());
    return false;
  }
}

// The threads that take the server's requests and answer them: kSpareWorkers of them wait in `next` (one of them
// takes new connections) while the others answer, each one request at a time. A thread that takes a request leaves
// one fewer waiting; the pool's own thread starts the one to take its place, so that no request waits for a thread
// to start, nor for another thread to be woken: a new connection's request is answered by the thread that took it.
// A thread that has answered waits for the next request again, or ends when enough others wait.
constexpr int kSpareWorkers = 4;

struct Workers {
  std::mutex mu;
  std::condition_variable cv;  // the pool's thread waits on it for too few waiting threads, or the end
  int waiting = 0;             // threads waiting in `next` (or about to)
  bool ended = false;          // `next` returned nullptr: this server is done
};

// A worker holds the server only while it waits: once the server has ended, a long answer must not keep its
// listening socket open (the port could not be bound again).
void worker(const base::HelperContext& context, const std::weak_ptr<net::Server>& weak_server,
            const std::shared_ptr<Workers>& pool) {
  for (;;) {
    net::RequestPtr request;
    if (auto server = weak_server.lock()) request = server->next();
    {
      std::lock_guard lock(pool->mu);
      --pool->waiting;
      if (!request) pool->ended = true;
      pool->cv.notify_one();
    }
    if (!request) return;
    request_thread(context, std::move(request));
    std::lock_guard lock(pool->mu);
    if (pool->ended || pool->waiting >= kSpareWorkers) return;
    ++pool->waiting;
  }
}

// Keeps kSpareWorkers threads waiting for the server's requests until the server ends.
void run_workers(const base::HelperContext& context, const std::shared_ptr<net::Server>& server) {
  auto pool = std::make_shared<Workers>();
  std::unique_lock lock(pool->mu);
  for (;;) {
    if (pool->ended) return;
    if (pool->waiting >= kSpareWorkers) {
      pool->cv.wait(lock);
      continue;
    }
    ++pool->waiting;
    lock.unlock();
    const bool started =
        spawn([context, weak_server = std::weak_ptr(server), pool] { worker(context, weak_server, pool); });
    lock.lock();
    if (!started) {
      --pool->waiting;
      pool->cv.wait_for(lock, std::chrono::milliseconds(100));  // out of threads for now: try again soon
    }
  }
}

void accept_loop(base::HelperContext context, std::shared_ptr<net::Server> server, std::uint16_t port) {
  for (;;) {
    run_workers(context, server);
    auto given_up = server;
    server.reset();
    log_line("helper: stopped listening; listening again");
    take_out_server(given_up);
    given_up.reset();
    for (;;) {
      auto created = net::Server::create("127.0.0.1", port, LIMITS);
      if (created) {
        server = std::move(*created);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
    }
    store_server(server, port);
  }
}

void alive_probe(std::shared_ptr<net::Server> server, std::uint16_t port) {
  bool alive = false;
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd >= 0) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool connected = false;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
      connected = true;
    } else if (errno == EINPROGRESS) {
      pollfd p{fd, POLLOUT, 0};
      if (::poll(&p, 1, 500) == 1) {
        int err = 0;
        socklen_t len = sizeof err;
        connected = ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0;
      }
    }
    if (connected) {
      static const char probe[] = "GET /__alive HTTP/1.0\r\nHost: check\r\n\r\n";
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(800);
      std::size_t sent = 0;
      bool ok = true;
      while (ok && sent < sizeof probe - 1) {
        ssize_t n = ::send(fd, probe + sent, sizeof probe - 1 - sent, MSG_NOSIGNAL);
        if (n > 0) {
          sent += static_cast<std::size_t>(n);
        } else if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
          pollfd p{fd, POLLOUT, 0};
          ok = ::poll(&p, 1, 800) == 1;
        } else {
          ok = false;
        }
      }
      std::size_t got = 0;
      char buf[4];
      while (ok && got < 4) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left.count())) != 1) break;
        ssize_t n = ::recv(fd, buf + got, 4 - got, 0);
        if (n > 0)
          got += static_cast<std::size_t>(n);
        else if (!(n < 0 && (errno == EAGAIN || errno == EINTR)))
          break;
      }
      alive = ok && got == 4;
    }
    ::close(fd);
  }
  if (!alive) {
    log_line("helper: no answer after the app came back; listening again");
    server->unblock();
  }
}

// The handler of each route but Forbidden, in the order of Route.
constexpr base::RouteHandler kHandlers[] = {
    nullptr,                 // Forbidden: answered by the dispatcher
    serve_proxy,             // Proxy
    remux::serve_subtitles,  // Subtitles
    ends::serve_warm,        // Warm
    remux::serve,            // Remux
    convert::serve_convert,  // Convert
    serve_log,               // Log
    serve_demo,              // Demo
    serve_asset,             // Asset
};
static_assert(std::size(kHandlers) == static_cast<std::size_t>(Route::Asset) + 1);

}  // namespace

base::Result<std::uint16_t> start(base::AssetLookup assets) {
  // A thread per connection, hundreds at once under load: glibc would give them up to eight allocator arenas per
  // core, each keeping what its threads freed (about 80 MiB resident after a few minutes of mixed load, against 14
  // MiB idle). Four arenas carry the same load with half the peak and give most of it back. MALLOC_ARENA_MAX, when
  // set, still decides.
  if (!std::getenv("MALLOC_ARENA_MAX")) ::mallopt(M_ARENA_MAX, kAllocatorArenas);
  // Room for the connection cap (two descriptors each) and the provider transfers behind them: a desktop session
  // often starts programs with a soft limit of 1,024 descriptors.
  if (rlimit fds{}; ::getrlimit(RLIMIT_NOFILE, &fds) == 0) {
    const rlim_t wanted = std::min<rlim_t>(fds.rlim_max, 4 * LIMITS.max_connections + 1024);
    if (fds.rlim_cur < wanted) {
      fds.rlim_cur = wanted;
      ::setrlimit(RLIMIT_NOFILE, &fds);
    }
  }
  auto created = net::Server::create("127.0.0.1", kPreferredPort, LIMITS);
  if (!created) {
    created = net::Server::create("127.0.0.1", 0, LIMITS);
    if (!created) return std::move(created.error());
  }
  std::shared_ptr<net::Server> server = std::move(*created);
  auto bound = server->bound_address();
  if (!bound) return base::other_error("no port");
  std::uint16_t port = bound->port;
  if (port != kPreferredPort)
    log_line("port 47130 was taken; using " + std::to_string(port) +
             ", so saved sign-in and playlists are not available this time");
  std::array<std::uint8_t, 16> token{};
  std::size_t got = 0;
  while (got < token.size()) {
    ssize_t n = ::getrandom(token.data() + got, token.size() - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::other_error(std::strerror(errno));
    }
    got += static_cast<std::size_t>(n);
  }
  base::HelperContext context;
  context.host = "127.0.0.1:" + std::to_string(port);
  context.route_token = base::hex_string(token);
  context.assets = std::move(assets);
  STARTED = context;
  store_server(server, port);
  try {
    std::thread(accept_loop, context, server, port).detach();
  } catch (const std::system_error& e) {
    // Without its accept loop the helper cannot serve: start fails and leaves SERVER empty.
    take_out_server(server);
    return base::other_error(e.what());
  }
  return port;
}

void set_limits(const net::ServerLimits& limits) { LIMITS = limits; }

void check_listening() {
  std::shared_ptr<net::Server> server;
  std::uint16_t port = 0;
  {
    std::lock_guard lock(SERVER_LOCK);
    if (!SERVER) return;
    server = SERVER->server;
    port = SERVER->port;
  }
  spawn([server, port] { alive_probe(server, port); });
}

Route route_for(const base::HelperContext& context, const std::optional<std::string>& host, std::string_view target) {
  if (!host || *host != context.host) return Route::Forbidden;
  const std::string_view path = target.substr(0, target.find('?'));
  // "/<route>/<route_token>" exactly; any other path under a route's name is refused.
  const auto at = [&](std::string_view route) { return path == context.route_path(route); };
  if (at("proxy")) return Route::Proxy;
  if (at("subs")) return Route::Subtitles;
  if (at("warm")) return Route::Warm;
  if (at("remux")) return std::getenv("VELVETCAST_CONVERT") ? Route::Convert : Route::Remux;
  if (at("__log")) return Route::Log;
  for (std::string_view route : {"/proxy", "/__log", "/remux", "/warm", "/subs"})
    if (path.starts_with(route)) return Route::Forbidden;
  if (path.starts_with("/demo/")) return Route::Demo;
  return Route::Asset;
}

void handle_request(const base::HelperContext& context, net::RequestPtr request) {
  const Route route = route_for(context, request->header("Host"), request->target());
  // Answers that are not media streams get a write time-out: a client that takes nothing cannot hold a thread
  // and its answer for ever. The proxy and the conversion routes stream media and decide for themselves; the
  // dev-server forwarder relays whatever the development server sends.
  if (route != Route::Proxy && route != Route::Remux && route != Route::Convert && route != Route::Demo)
    request->limit_write_time();
  if (route == Route::Forbidden) return base::respond_text(std::move(request), 403, "Forbidden");
  kHandlers[static_cast<std::size_t>(route)](context, std::move(request));
}

base::HelperContext started_context() { return STARTED; }

std::optional<std::uint16_t> current_port() {
  std::lock_guard lock(SERVER_LOCK);
  if (!SERVER) return std::nullopt;
  return SERVER->port;
}

void stall_current_for_test() {
  std::shared_ptr<net::Server> server;
  {
    std::lock_guard lock(SERVER_LOCK);
    if (SERVER) server = SERVER->server;
  }
  if (server) server->stall_for_test();
}

}  // namespace server
