// The account service: the part of the hosted-backend HTTP protocol that the web page's client library speaks
// (/auth/v1, /rest/v1, /functions/v1) and the small web manager page at /manage/, over one Store.
//
// Every piece of state (sessions, refresh tokens, one-time tokens, pairing codes, failed attempts, the signing
// secret) lives in the store, so that several service processes can serve one PostgreSQL database.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "net/http.h"
#include "store.h"

namespace account {

struct Config {
  std::string publishable_key;
  std::string subtitles_dir;  // a folder of .srt files; empty: subtitle searches find nothing
  std::string device_email_domain = "device.harborview.invalid";
  std::size_t max_body_bytes = 2 * 1024 * 1024;
  // Addresses of balancers or reverse proxies whose X-Forwarded-For is believed: a request from one of them is
  // counted against the client address it forwards. Empty (the default): the header is ignored.
  std::vector<std::string> trusted_proxies;
  // New accounts and pairing codes one address (and one account) may start in ten minutes; 0: no limit.
  int start_limit = 10;
};

// The publishable key the web build uses by default (a setting, not a secret: every page carries it).
inline constexpr const char* kDefaultPublishableKey = "sb_publishable_harborview_local_default_key_01";

class Service {
 public:
  Service(Store& store, Config config) : store_(store), config_(std::move(config)) {}
  // Creates the tables and the signing secret (made on the first start, then read from the store).
  base::Result<void> init();
  // Answers one request (never throws).
  void handle(net::Request& request);
  // Adds a notice for every device; gives its id.
  base::Result<std::int64_t> add_notice(const std::string& message, const std::string& link,
                                        const std::string& platforms_json);

  struct Impl;

 private:
  Store& store_;
  Config config_;
  std::string secret_;
};

}  // namespace account
