#include "net/url.h"

namespace net {

std::optional<Url> Url::parse(std::string_view) { return std::nullopt; }
std::optional<Url> Url::parse(std::string_view, const Url&) { return std::nullopt; }
std::string Url::href() const { return {}; }
bool Url::is_special() const { return true; }
std::uint16_t Url::port_or_default() const { return 0; }
std::string Url::path() const { return {}; }
void Url::set_path(std::string_view) {}
void Url::set_query(std::string_view) {}
std::vector<QueryPair> Url::query_pairs() const { return {}; }
void Url::set_query_pairs(const std::vector<QueryPair>&) {}
std::string form_urlencode(std::string_view) { return {}; }
std::string form_urlencode_pairs(const std::vector<QueryPair>&) { return {}; }
std::vector<QueryPair> form_urldecode(std::string_view) { return {}; }
std::string percent_decode(std::string_view) { return {}; }

}  // namespace net
