// harborview-account [--listen HOST:PORT] [--database PATH|postgresql://...] [--publishable-key KEY]
//                    [--subtitles DIR] [--trusted-proxy ADDRESS]... [--start-limit N]
//
// The account service. Prints "listening on <port> <publishable key>" once it serves. Defaults: 127.0.0.1:47131,
// a SQLite file under $HOME/.local/share/harborview/, the web build's default publishable key, no trusted proxy
// (X-Forwarded-For is ignored), 10 new accounts or pairing codes per address (and account) in ten minutes.
//
// harborview-account [--database ...] --add-notice MESSAGE [--link URL] [--platforms JSON]
// adds a notice for the devices and prints its id.
#include <arpa/inet.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "net/http.h"
#include "service.h"
#include "service_log.h"
#include "store.h"
#include "workers.h"

namespace {

// Threads waiting for a request: at least this many (more start when fewer are left), at most this many (more end).
constexpr std::size_t kKeepWaiting = 4;
constexpr std::size_t kMostWaiting = 32;

int usage() {
  std::fprintf(stderr,
               "usage: harborview-account [--listen HOST:PORT] [--database PATH|postgresql://...] "
               "[--publishable-key KEY] [--subtitles DIR]\n"
               "                         [--trusted-proxy ADDRESS]... [--start-limit N]\n"
               "       harborview-account [--database ...] --add-notice MESSAGE [--link URL] [--platforms JSON]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  std::string listen = "127.0.0.1:47131";
  const char* home = std::getenv("HOME");
  std::string database = std::string(home ? home : ".") + "/.local/share/harborview/account.sqlite3";
  account::Config config;
  config.publishable_key = account::kDefaultPublishableKey;
  std::optional<std::string> notice;
  std::string link, platforms;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (i + 1 >= argc) return usage();
    const std::string value = argv[++i];
    if (arg == "--listen")
      listen = value;
    else if (arg == "--database")
      database = value;
    else if (arg == "--publishable-key")
      config.publishable_key = value;
    else if (arg == "--subtitles")
      config.subtitles_dir = value;
    else if (arg == "--trusted-proxy") {
      // A balancer's numeric address, as the service sees it as the peer (e.g. 10.0.0.2 or ::1).
      in6_addr bytes;
      char text[INET6_ADDRSTRLEN] = {};
      const int family = ::inet_pton(AF_INET, value.c_str(), &bytes) == 1    ? AF_INET
                         : ::inet_pton(AF_INET6, value.c_str(), &bytes) == 1 ? AF_INET6
                                                                             : 0;
      if (!family || !::inet_ntop(family, &bytes, text, sizeof text)) return usage();
      config.trusted_proxies.emplace_back(text);  // in the form the peer's address is written
    } else if (arg == "--start-limit") {
      char* end = nullptr;
      const long n = std::strtol(value.c_str(), &end, 10);
      if (value.empty() || *end != '\0' || n < 0 || n > 1000000) return usage();
      config.start_limit = static_cast<int>(n);
    } else if (arg == "--add-notice")
      notice = value;
    else if (arg == "--link")
      link = value;
    else if (arg == "--platforms")
      platforms = value;
    else
      return usage();
  }
  const auto colon = listen.rfind(':');
  if (colon == std::string::npos) return usage();
  const std::string host = listen.substr(0, colon);
  const int port = std::atoi(listen.c_str() + colon + 1);
  if (port < 0 || port > 65535 || config.publishable_key.empty()) return usage();

  auto store = database.rfind("postgresql://", 0) == 0 || database.rfind("postgres://", 0) == 0
                   ? account::open_postgres(database)
                   : account::open_sqlite(database);
  if (!store) {
    std::fprintf(stderr, "account: %s\n", store.error().message.c_str());
    return 1;
  }
  account::Service service(**store, config);
  if (auto ready = service.init(); !ready) {
    std::fprintf(stderr, "account: cannot prepare the database: %s\n", ready.error().message.c_str());
    return 1;
  }
  if (notice) {
    auto id = service.add_notice(*notice, link, platforms);
    if (!id) {
      std::fprintf(stderr, "account: %s\n", id.error().message.c_str());
      return 1;
    }
    std::printf("%lld\n", static_cast<long long>(*id));
    return 0;
  }

  auto server = net::Server::create(host, static_cast<std::uint16_t>(port));
  if (!server) {
    std::fprintf(stderr, "account: cannot listen on %s: %s\n", listen.c_str(), server.error().message.c_str());
    return 1;
  }
  const auto bound = (*server)->bound_address();
  std::printf("listening on %u %s\n", bound ? bound->port : 0u, config.publishable_key.c_str());
  std::fflush(stdout);
  account::Workers<net::Server, net::RequestPtr> workers(
      *server,
      [&service](net::RequestPtr& r) {
        service.handle(*r);
        r.reset();  // the connection reads its next request once this one lets go of it
      },
      kKeepWaiting, kMostWaiting);
  workers.run();
  // The listener failed. Threads may still be answering with the service and the store: end without destroying them.
  account::flush_log();
  std::fprintf(stderr, "account: stopped listening\n");
  std::_Exit(1);
}
