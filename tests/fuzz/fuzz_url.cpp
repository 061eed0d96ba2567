// Fuzz target: URL parsing, resolving, form encoding and log masking. Checks the invariants that hold for every
// input: a serialisation parses again to itself, and form pairs survive a round trip.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "base/log.h"
#include "net/url.h"

namespace {
void check(bool ok) {
  if (!ok) std::abort();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string input(reinterpret_cast<const char*>(data), size);
  static const auto base = net::Url::parse("http://user:pw@host.lan:8080/dir/sub/list.m3u8?token=1#f");
  for (const auto& u : {net::Url::parse(input), base->join(input)}) {
    if (!u) continue;
    std::string href = u->href();
    auto again = net::Url::parse(href);
    check(again && again->href() == href);
    auto pairs = u->query_pairs();
    check(net::form_urldecode(net::form_urlencode_pairs(pairs)) == pairs);
    net::Url copy = *u;
    copy.set_query_pairs(pairs);
    auto reparsed = net::Url::parse(copy.href());
    check(reparsed && reparsed->href() == copy.href());
  }
  base::mask_addresses(input);
  return 0;
}
