// URLs as the WHATWG URL Standard parses and writes them (the form browsers and Node use), for the helper's
// needs: parsing an absolute URL, resolving a reference against a base, the standard serialisation (scheme and
// host lower-cased, default port dropped, dot segments removed, spaces and non-ASCII percent-encoded, backslashes
// read as slashes in special schemes, "%zz" kept), path segments, query pairs with form decoding, and the
// application/x-www-form-urlencoded byte serialisation.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace net {

using QueryPair = std::pair<std::string, std::string>;

class Url {
 public:
  // An absolute URL; nullopt when it does not parse.
  static std::optional<Url> parse(std::string_view input);
  // `input` resolved against `base` (input may itself be absolute); nullopt when it does not parse.
  static std::optional<Url> parse(std::string_view input, const Url& base);
  std::optional<Url> join(std::string_view reference) const { return parse(reference, *this); }

  // The standard serialisation ("href").
  std::string href() const;

  const std::string& scheme() const { return scheme_; }  // lower case, without ":"
  bool is_special() const;
  const std::string& username() const { return username_; }
  const std::string& password() const { return password_; }
  // The serialised host ("example.com", "1.2.3.4", "[::1]"); nullopt when the URL has no host.
  const std::optional<std::string>& host() const { return host_; }
  std::optional<std::uint16_t> port() const { return port_; }  // nullopt also for the scheme's default port
  std::uint16_t port_or_default() const;                       // 0 when the scheme has no default
  bool has_opaque_path() const { return opaque_path_; }
  std::string path() const;  // serialised path ("/a/b"), percent-encoded
  // The path's segments as they stand in the serialised path, not decoded ("/a/b/" gives a, b, "").
  const std::vector<std::string>& path_segments() const { return path_; }
  const std::optional<std::string>& query() const { return query_; }        // without "?"
  const std::optional<std::string>& fragment() const { return fragment_; }  // without "#"

  // Replaces the path as the "pathname" setter does (the text is parsed as a path; segments joined with "/").
  void set_path(std::string_view path);
  // Replaces the query as the "search" setter does (a leading "?" is dropped; empty removes the query).
  void set_query(std::string_view query);
  // Replaces the user name and password (serialised text, as username() and password() give them; empty: none).
  void set_credentials(std::string username, std::string password) {
    username_ = std::move(username);
    password_ = std::move(password);
  }
  // Form-decoded pairs of the query (empty when there is none).
  std::vector<QueryPair> query_pairs() const;
  // Replaces the query by the form-urlencoded pairs (no pairs: no query), as URLSearchParams does.
  void set_query_pairs(const std::vector<QueryPair>& pairs);

  friend bool operator==(const Url& a, const Url& b) { return a.href() == b.href(); }

 private:
  friend struct UrlParser;
  void strip_trailing_spaces_from_opaque_path();
  std::string scheme_;
  std::string username_;
  std::string password_;
  std::optional<std::string> host_;
  std::optional<std::uint16_t> port_;
  bool opaque_path_ = false;
  std::vector<std::string> path_;  // for an opaque path: one element, the whole path
  std::optional<std::string> query_;
  std::optional<std::string> fragment_;
};

// The application/x-www-form-urlencoded byte serialisation: A-Z a-z 0-9 "*" "-" "." "_" kept, space as "+",
// every other byte as "%" and two upper-case hexadecimal digits.
std::string form_urlencode(std::string_view bytes);
// "k=v&k2=v2" from pairs, each side form-urlencoded.
std::string form_urlencode_pairs(const std::vector<QueryPair>& pairs);
// Parses form-urlencoded text into pairs ("+" is a space, percent escapes decoded, invalid UTF-8 replaced by
// U+FFFD, as URLSearchParams does).
std::vector<QueryPair> form_urldecode(std::string_view text);
// Decodes "%XX" escapes (invalid ones kept as they are); bytes, no UTF-8 check.
std::string percent_decode(std::string_view text);
// A request target ("/path?a=1&b=2") parsed behind "http://x"; nullopt when it does not parse.
std::optional<Url> parse_target(std::string_view target);
// The form-decoded value of the first query pair named `key`; nullopt when there is none (or no URL).
std::optional<std::string> query_value(const std::optional<Url>& url, std::string_view key);
// query_value(parse_target(target), key).
std::optional<std::string> target_query_param(std::string_view target, std::string_view key);
// The address in the query value `key` of a request target: present, beginning with "http://" or "https://", and
// parsing as a URL; nullopt otherwise.
std::optional<Url> target_http_url(std::string_view target, std::string_view key);
// The same for a value already read.
std::optional<Url> http_url(const std::optional<std::string>& value);

}  // namespace net
