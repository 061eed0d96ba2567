#include "service.h"

#include <arpa/inet.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <regex>
#include <set>
#include <sstream>

#include "crypto.h"
#include "manage_page.h"
#include "net/text.h"
#include "net/url.h"
#include "service_log.h"

namespace account {
namespace {

using json = nlohmann::json;

constexpr std::int64_t kAccessTokenSeconds = 3600;
constexpr std::int64_t kOneTimeTokenMs = 5 * 60 * 1000;
constexpr std::int64_t kPairCodeMs = 10 * 60 * 1000;
constexpr std::int64_t kAttemptWindowMs = 10 * 60 * 1000;
constexpr int kMaxFailedAttempts = 10;
constexpr std::size_t kDrainBytes = 16 * 1024 * 1024;
// Every body but a change of user data (which may be up to Config::max_body_bytes, from a signed-in caller): the
// authentication endpoints, the procedure and the functions, which callers without a session reach too, take a few
// hundred bytes in use.
constexpr std::size_t kSmallBodyBytes = 64 * 1024;
// JSON nests at most this deep (user data nests three levels): writing a value out recurses once per level, and a
// request thread's stack holds a few thousand levels.
constexpr int kMaxJsonDepth = 32;
// Names in a select list: the tables have eight columns at most.
constexpr std::size_t kMaxSelectNames = 64;
// A used refresh token still gives the session it was used for this long: the client whose answer was lost on the
// way sends it again.
constexpr std::int64_t kRefreshReuseMs = 10 * 1000;
// Six characters without look-alikes (no 0/O, 1/I/L).
constexpr std::string_view kCodeAlphabet = "ABCDEFGHJKMNPQRSTUVWXYZ23456789";

std::int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::string iso_time(std::int64_t ms) {
  const std::time_t s = static_cast<std::time_t>(ms / 1000);
  std::tm tm{};
  gmtime_r(&s, &tm);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int>(ms % 1000));
  return buf;
}

struct Reply {
  int status = 200;
  std::string body;
  std::string type = "application/json; charset=utf-8";
  net::Headers extra;
};

Reply json_reply(int status, const json& body) { return {status, body.dump(), "application/json; charset=utf-8", {}}; }
Reply empty_reply(int status = 204) { return {status, "", "", {}}; }

// Errors in each client library's own format.
Reply auth_error(int status, std::string_view code, std::string_view message) {
  Reply r = json_reply(status, {{"code", code}, {"error_code", code}, {"msg", message}, {"message", message}});
  return r;
}
Reply rest_error(int status, std::string_view code, std::string_view message, std::string_view details = {}) {
  return json_reply(status, {{"code", code},
                             {"details", details.empty() ? json(nullptr) : json(details)},
                             {"hint", nullptr},
                             {"message", message}});
}
Reply function_error(int status, std::string_view text) { return json_reply(status, {{"error", text}}); }

// A body as JSON; discarded when it does not parse or nests deeper than kMaxJsonDepth. The depth is watched while
// parsing (which does not recurse) and nothing deeper is kept, so no deeper value is ever built.
json parse_body(std::string_view text) {
  bool too_deep = false;
  json value = json::parse(
      text,
      [&](int depth, json::parse_event_t event, json&) {
        if (depth < kMaxJsonDepth ||
            (event != json::parse_event_t::object_start && event != json::parse_event_t::array_start))
          return true;
        too_deep = true;
        return false;
      },
      false);
  return too_deep ? json(json::value_t::discarded) : value;
}

// A storage failure as an answer: one that may pass is 503 (the client library keeps its session and retries).
Reply storage_fault(const base::Error& e) {
  log_line("account: storage: " + e.message);
  if (e.kind == base::ErrorKind::Transport)
    return json_reply(503, {{"code", "unavailable"},
                            {"message", "The service is busy. Please try again."},
                            {"error", "The service is busy. Please try again."}});
  return json_reply(500, {{"code", "unexpected_failure"},
                          {"message", "Server error. Please try again."},
                          {"error", "Server error. Please try again."}});
}

struct Caller {
  bool signed_in = false;
  std::string user_id;
  std::string email;
  std::string session_id;
};

// The columns the REST layer shows and writes, with how each is typed on the wire.
enum class Kind { Text, Int, Object, Array, AnyJson };
struct Column {
  std::string name;
  Kind kind;
  bool writable;
};
struct Table {
  std::string name;
  bool per_user = false;  // rows belong to a user: the caller's user id is always a filter
  bool can_update = false;
  bool can_delete = false;
  std::vector<Column> columns;
  const Column* find(std::string_view c) const {
    for (const auto& col : columns)
      if (col.name == c) return &col;
    return nullptr;
  }
};

const std::vector<Table>& tables() {
  static const std::vector<Table> kTables = {
      {.name = "user_data",
       .per_user = true,
       .can_update = true,
       .columns = {{"user_id", Kind::Text, false},
                   {"favorites", Kind::Object, true},
                   {"favorites_changed", Kind::Object, true},
                   {"progress", Kind::Object, true},
                   {"progress_cleared", Kind::Int, true},
                   {"sources", Kind::Array, true},
                   {"sources_updated", Kind::Int, true},
                   {"updated_at", Kind::Text, true}}},
      {.name = "devices",
       .per_user = true,
       .can_delete = true,
       .columns = {{"id", Kind::Text, false},
                   {"device_key", Kind::Text, false},
                   {"name", Kind::Text, false},
                   {"platform", Kind::Text, false},
                   {"last_seen", Kind::Text, false}}},
      {.name = "notices",
       .columns = {{"id", Kind::Int, false},
                   {"message", Kind::Text, false},
                   {"link", Kind::Text, false},
                   {"platforms", Kind::AnyJson, false}}},
  };
  return kTables;
}

std::vector<std::string> split(std::string_view s, char sep) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (;;) {
    const auto at = s.find(sep, start);
    out.emplace_back(
        net::trim_ascii(s.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start)));
    if (at == std::string_view::npos) break;
    start = at + 1;
  }
  return out;
}

std::optional<std::int64_t> parse_i64(std::string_view s) {
  bool negative = !s.empty() && s.front() == '-';
  if (negative) s.remove_prefix(1);
  auto v = net::parse_u64(s);
  constexpr auto kMax = static_cast<std::uint64_t>(INT64_MAX);
  if (!v || *v > kMax + (negative ? 1 : 0)) return std::nullopt;
  if (negative) return *v == kMax + 1 ? INT64_MIN : -static_cast<std::int64_t>(*v);
  return static_cast<std::int64_t>(*v);
}

json cell(const Value& v, Kind kind) {
  if (!v) return nullptr;
  switch (kind) {
    case Kind::Int: {
      auto n = parse_i64(*v);
      return n ? json(*n) : json(*v);
    }
    case Kind::Object:
    case Kind::Array:
    case Kind::AnyJson: {
      auto parsed = json::parse(*v, nullptr, false);
      return parsed.is_discarded() ? json(nullptr) : parsed;
    }
    case Kind::Text:
      break;
  }
  return *v;
}

// A number as a 64-bit integer column keeps it (a fraction is cut off); nullopt outside the column's range.
std::optional<std::int64_t> bigint_value(const json& v) {
  if (v.is_number_unsigned()) {
    const auto n = v.get<std::uint64_t>();
    if (n > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
    return static_cast<std::int64_t>(n);
  }
  if (v.is_number_integer()) return v.get<std::int64_t>();
  const double d = v.get<double>();
  if (!(d >= -0x1p63 && d < 0x1p63)) return std::nullopt;  // -2^63 <= d < 2^63: the cast is defined
  return static_cast<std::int64_t>(d);
}

// A value sent for a column, as the store keeps it; nullopt when its JSON type does not fit the column, or a number
// does not fit an integer column.
std::optional<std::string> column_text(Kind kind, const json& v) {
  switch (kind) {
    case Kind::Text:
      if (v.is_string()) return v.get<std::string>();
      break;
    case Kind::Int:
      if (v.is_number()) {
        if (const auto n = bigint_value(v)) return std::to_string(*n);
      }
      break;
    case Kind::Object:
      if (v.is_object()) return v.dump();
      break;
    case Kind::Array:
      if (v.is_array()) return v.dump();
      break;
    case Kind::AnyJson:
      return v.dump();
  }
  return std::nullopt;
}

const char* kind_name(Kind kind) {
  switch (kind) {
    case Kind::Text:
      return "text";
    case Kind::Int:
      return "a number";
    case Kind::Object:
      return "an object";
    case Kind::Array:
      return "a list";
    case Kind::AnyJson:
      break;
  }
  return "JSON";
}

// An IPv4 or IPv6 address in its usual text form; nullopt for anything else.
std::optional<std::string> numeric_address(const std::string& text) {
  for (const int family : {AF_INET, AF_INET6}) {
    unsigned char bytes[sizeof(in6_addr)];
    char out[INET6_ADDRSTRLEN] = {};
    if (::inet_pton(family, text.c_str(), bytes) == 1 && ::inet_ntop(family, bytes, out, sizeof out)) return out;
  }
  return std::nullopt;
}

// A text argument of a function body: absent or null gives nullopt; present and not a text fails.
struct Args {
  const json& body;
  std::optional<std::string> bad;  // the first field with the wrong type

  std::optional<std::string> text(const char* name, std::size_t max = 200) {
    if (!body.contains(name) || body[name].is_null()) return std::nullopt;
    if (!body[name].is_string() || body[name].get_ref<const std::string&>().size() > max) {
      if (!bad) bad = name;
      return std::nullopt;
    }
    return body[name].get<std::string>();
  }
  bool flag(const char* name) {
    if (!body.contains(name) || body[name].is_null()) return false;
    if (!body[name].is_boolean()) {
      if (!bad) bad = name;
      return false;
    }
    return body[name].get<bool>();
  }
};

class Handler {
 public:
  Handler(Store& store, const Config& config, const std::string& secret, net::Request& request)
      : store_(store), config_(config), secret_(secret), request_(request) {}

  Reply answer();

 private:
  base::Result<Rows> db(std::string_view sql, const std::vector<Value>& params = {}) { return store_.run(sql, params); }

  // Request parts.
  std::string path_;
  std::vector<net::QueryPair> query_;
  std::string body_;
  Caller caller_;
  // Rows of this request's try at a code or key, counted in advance as a wrong one (refuse_after_wrong_codes):
  // taken back when the answer is given, unless the code was found wrong (wrong_code).
  std::vector<std::string> held_attempts_;

  std::optional<std::string> query(std::string_view key) const {
    for (const auto& [k, v] : query_)
      if (k == key) return v;
    return std::nullopt;
  }
  std::optional<Reply> read_body(std::size_t limit);
  Reply too_large(bool reading_begun);
  std::optional<Reply> identify();

  Reply route();
  Reply auth();
  Reply rest();
  Reply rest_table(const Table& table);
  Reply rpc(const std::string& name);
  Reply function(const std::string& name);
  Reply fn_device(Args& args, const std::string& action);
  Reply fn_pair(Args& args, const std::string& action);
  Reply fn_manage(Args& args, const std::string& action);
  Reply fn_subtitles(Args& args, const std::string& action);

  base::Result<std::optional<json>> find_user(const std::string& user_id);
  base::Result<json> issue_session(const std::string& user_id);
  base::Result<json> session_answer(const std::string& user_id, const std::string& session_id,
                                    const std::string& refresh_token);
  base::Result<std::optional<json>> refresh(const std::string& token);
  base::Result<std::string> one_time_token(const std::string& user_id);
  std::string client_address() const;
  std::vector<std::string> attempt_keys(std::string_view counter) const;
  base::Result<std::optional<std::vector<std::string>>> take_attempt(std::string_view counter, int limit);
  std::optional<Reply> refuse_after_wrong_codes();
  Reply wrong_code(Reply answer);
  std::optional<Reply> limit_starts();
  std::string manage_key(const std::string& user_id, const std::string& generation) const;

  Store& store_;
  const Config& config_;
  const std::string& secret_;
  net::Request& request_;
};

// Reads the body, once the caller and the route are known to take one: at most `limit` bytes. A body declared
// larger is refused from the head, before any of it is read.
std::optional<Reply> Handler::read_body(std::size_t limit) {
  const auto declared = request_.header("content-length");
  if (declared && net::parse_u64(net::trim_ascii(*declared)).value_or(0) > limit) return too_large(false);
  auto got = net::read_up_to(request_.body(), limit + 1);
  if (got.failure)
    return json_reply(400, {{"code", "bad_request"}, {"message", "The request body could not be read."}});
  if (got.bytes.size() > limit) return too_large(true);
  body_ = std::move(got.bytes);
  return std::nullopt;
}

// 413. The rest of the body is read on (up to a bound) and dropped, so that a client still sending gets the answer
// instead of a reset; not when the client waits for leave to send it ("Expect: 100-continue") and nothing has been
// read: it then sends nothing.
Reply Handler::too_large(bool reading_begun) {
  const bool waits_to_send = net::iequals_ascii(request_.header("expect").value_or(""), "100-continue");
  if (reading_begun || !waits_to_send) {
    try {
      char scrap[64 * 1024];
      for (std::size_t drained = 0; drained < kDrainBytes;) {
        const std::size_t n = request_.body().read(scrap, sizeof scrap);
        if (n == 0) break;
        drained += n;
      }
    } catch (const std::exception&) {
      // the client has gone or stalled: the answer goes out as far as it can
    }
  }
  return json_reply(413, {{"code", "request_too_large"},
                          {"message", "The request body is too large."},
                          {"error", "The request body is too large."}});
}

// Who calls: the publishable key must be present; a bearer token other than that key must be a live access token.
std::optional<Reply> Handler::identify() {
  const auto key = request_.header("apikey");
  if (!key || !same_secret(*key, config_.publishable_key))
    return json_reply(
        401,
        {{"message", "Invalid API key"}, {"hint", "Double check the apikey header."}, {"error", "Invalid API key"}});
  const auto auth = request_.header("authorization");
  if (!auth) return std::nullopt;
  std::string_view value = *auth;
  if (value.size() < 7 || !net::iequals_ascii(value.substr(0, 7), "bearer "))
    return auth_error(401, "bad_jwt", "invalid JWT: the Authorization header must be a bearer token");
  value.remove_prefix(7);
  if (same_secret(value, config_.publishable_key)) return std::nullopt;
  const auto claims = verify_jwt(value, secret_, now_ms() / 1000);
  if (!claims || !(*claims)["sub"].is_string() || !(*claims)["session_id"].is_string())
    return auth_error(401, "bad_jwt", "invalid JWT: unable to parse or verify signature, or it has expired");
  const std::string user_id = (*claims)["sub"];
  const std::string session_id = (*claims)["session_id"];
  auto live = db("SELECT 1 FROM sessions WHERE id = $1 AND user_id = $2", {session_id, user_id});
  if (!live) return storage_fault(live.error());
  if (live->empty()) return auth_error(401, "session_not_found", "Session from session_id claim in JWT does not exist");
  caller_ = {true, user_id, (*claims).value("email", ""), session_id};
  return std::nullopt;
}

Reply Handler::answer() {
  const std::string& target = request_.target();
  const auto q = target.find('?');
  path_ = target.substr(0, q);
  if (q != std::string::npos) query_ = net::form_urldecode(std::string_view(target).substr(q + 1));

  if (path_ == "/manage" || path_ == "/manage/" || path_ == "/manage/index.html") {
    if (request_.method() != "GET" && request_.method() != "HEAD") return function_error(405, "Method not allowed.");
    Reply page{200, manage_page_html(config_.publishable_key), "text/html; charset=utf-8", {}};
    page.extra.push_back({"Content-Security-Policy",
                          "default-src 'self'; script-src 'unsafe-inline'; style-src 'unsafe-inline'; "
                          "frame-ancestors 'none'"});
    page.extra.push_back({"Cache-Control", "no-store"});
    page.extra.push_back({"Referrer-Policy", "no-referrer"});
    return page;
  }
  if (auto bad = identify()) return *bad;
  Reply reply = route();
  // Tries counted in advance as wrong codes whose code was not found wrong are taken back.
  for (const auto& id : held_attempts_) (void)db("DELETE FROM failed_attempts WHERE id = $1", {id});
  return reply;
}

// The caller is known. A route reads the body (read_body) only once it knows it takes one: the body of a request
// that is refused is never read.
Reply Handler::route() {
  if (path_.rfind("/auth/v1/", 0) == 0) return auth();
  if (path_.rfind("/rest/v1/", 0) == 0) return rest();
  if (path_.rfind("/functions/v1/", 0) == 0) return function(path_.substr(14));
  return json_reply(404, {{"message", "Not found."}, {"error", "Not found."}});
}

// ---- authentication -------------------------------------------------------------------------------------------

// The user as the auth layer shows it; nullopt when there is none with that id.
base::Result<std::optional<json>> Handler::find_user(const std::string& user_id) {
  auto row = db("SELECT email, created_at FROM users WHERE id = $1", {user_id});
  if (!row) return row.error();
  if (row->empty()) return std::optional<json>();
  const std::string created = *row->rows[0][1];
  return std::optional<json>(json{{"id", user_id},
                                  {"aud", "authenticated"},
                                  {"role", "authenticated"},
                                  {"email", *row->rows[0][0]},
                                  {"email_confirmed_at", created},
                                  {"app_metadata", {{"provider", "email"}, {"providers", {"email"}}}},
                                  {"user_metadata", json::object()},
                                  {"identities", json::array()},
                                  {"created_at", created},
                                  {"updated_at", created},
                                  {"is_anonymous", false}});
}

// A new session of the user, with its first refresh token.
base::Result<json> Handler::issue_session(const std::string& user_id) {
  const std::string session_id = random_uuid();
  const std::string refresh = random_token();
  if (session_id.empty() || refresh.empty()) return base::other_error("random source failed");
  const std::int64_t now = now_ms();
  auto s = db("INSERT INTO sessions (id, user_id, created_at) VALUES ($1, $2, $3)",
              {session_id, user_id, std::to_string(now)});
  if (!s) return s.error();
  auto t = db("INSERT INTO refresh_tokens (token_hash, session_id, user_id, created_at) VALUES ($1, $2, $3, $4)",
              {sha256_hex(refresh), session_id, user_id, std::to_string(now)});
  if (!t) return t.error();
  return session_answer(user_id, session_id, refresh);
}

// The session as the auth layer answers it: a new access token of the session, and its refresh token.
base::Result<json> Handler::session_answer(const std::string& user_id, const std::string& session_id,
                                           const std::string& refresh_token) {
  auto user = find_user(user_id);
  if (!user) return user.error();
  if (!*user) return base::invalid_data("no such user");
  const std::string email = (**user)["email"];
  const std::int64_t iat = now_ms() / 1000;
  const json claims = {{"aud", "authenticated"},
                       {"exp", iat + kAccessTokenSeconds},
                       {"iat", iat},
                       {"sub", user_id},
                       {"email", email},
                       {"role", "authenticated"},
                       {"session_id", session_id},
                       {"is_anonymous", false}};
  return json{{"access_token", sign_jwt(claims, secret_)},
              {"token_type", "bearer"},
              {"expires_in", kAccessTokenSeconds},
              {"expires_at", iat + kAccessTokenSeconds},
              {"refresh_token", refresh_token},
              {"user", **user}};
}

// The refresh-token grant: the session continues with a new refresh token, and nullopt when the token is not one
// the session can be continued with.
//
// The first use of a refresh token revokes it and makes its successor. The successor is derived from it (an HMAC
// under the signing secret): sent again within kRefreshReuseMs (the answer was lost on its way: a dropped connection,
// a window closed mid-request), the token gives the same successor again instead of signing the device out; later
// it is refused. The session itself stays: access tokens made before the refresh work on until they expire, so that
// requests in flight during a refresh succeed. A sign-out deletes the session and every refresh token of it, the
// used ones included.
base::Result<std::optional<json>> Handler::refresh(const std::string& token) {
  const std::string token_hash = sha256_hex(token);
  const std::int64_t now = now_ms();
  auto used =
      db("UPDATE refresh_tokens SET revoked_at = $2 WHERE token_hash = $1 AND revoked_at IS NULL "
         "RETURNING session_id, user_id",
         {token_hash, std::to_string(now)});
  if (!used) return used.error();
  const bool first_use = !used->empty();
  if (!first_use) {
    used = db("SELECT session_id, user_id FROM refresh_tokens WHERE token_hash = $1 AND revoked_at > $2",
              {token_hash, std::to_string(now - kRefreshReuseMs)});
    if (!used) return used.error();
    if (used->empty()) return std::optional<json>();
  }
  const std::string session_id = *used->rows[0][0];
  const std::string user_id = *used->rows[0][1];
  // A step that fails after the first use gives the token back (when the store answers), so that the client, which
  // keeps its session on a 503, can use it again.
  auto failed = [&](const base::Error& e) -> base::Result<std::optional<json>> {
    if (first_use) (void)db("UPDATE refresh_tokens SET revoked_at = NULL WHERE token_hash = $1", {token_hash});
    return e;
  };
  auto live = db("SELECT 1 FROM sessions WHERE id = $1 AND user_id = $2", {session_id, user_id});
  if (!live) return failed(live.error());
  if (live->empty()) {  // the session ended (signed out) while the token was being used
    (void)db("DELETE FROM refresh_tokens WHERE session_id = $1", {session_id});
    return std::optional<json>();
  }
  const std::string successor = base64url(hmac_sha256(secret_, "refresh-token:" + token));
  auto made =
      db("INSERT INTO refresh_tokens (token_hash, session_id, user_id, created_at) VALUES ($1, $2, $3, $4) "
         "ON CONFLICT (token_hash) DO NOTHING",
         {sha256_hex(successor), session_id, user_id, std::to_string(now)});
  if (!made) return failed(made.error());
  auto answer = session_answer(user_id, session_id, successor);
  if (!answer) return failed(answer.error());
  (void)db("DELETE FROM refresh_tokens WHERE session_id = $1 AND revoked_at < $2",
           {session_id, std::to_string(now - kRefreshReuseMs)});
  return std::optional<json>(std::move(*answer));
}

base::Result<std::string> Handler::one_time_token(const std::string& user_id) {
  const std::string token = random_token();
  if (token.empty()) return base::other_error("random source failed");
  auto r = db("INSERT INTO one_time_tokens (token_hash, user_id, expires_at) VALUES ($1, $2, $3)",
              {sha256_hex(token), user_id, std::to_string(now_ms() + kOneTimeTokenMs)});
  if (!r) return r.error();
  return token;
}

Reply Handler::auth() {
  const std::string what = path_.substr(9);
  const std::string& method = request_.method();
  json body = json::object();
  if (method == "POST" && (what == "verify" || what == "token")) {
    if (auto bad = read_body(kSmallBodyBytes)) return *bad;
    if (!body_.empty()) body = parse_body(body_);
    if (!body.is_object()) return auth_error(400, "bad_json", "Could not parse request body as JSON");
  }

  if (what == "verify" && method == "POST") {
    const auto hash = body.find("token_hash");
    const auto type = body.find("type");
    if (hash == body.end() || !hash->is_string() || type == body.end() || !type->is_string())
      return auth_error(400, "validation_failed", "Verify requires a token_hash and a type");
    if (*type != "email" && *type != "magiclink")
      return auth_error(400, "validation_failed", "Verify requires the type email");
    auto used = db("DELETE FROM one_time_tokens WHERE token_hash = $1 AND expires_at > $2 RETURNING user_id",
                   {sha256_hex(hash->get<std::string>()), std::to_string(now_ms())});
    if (!used) return storage_fault(used.error());
    if (used->empty()) return auth_error(403, "otp_expired", "Email link is invalid or has expired");
    auto session = issue_session(*used->rows[0][0]);
    if (!session) return storage_fault(session.error());
    return json_reply(200, *session);
  }
  if (what == "token" && method == "POST") {
    if (query("grant_type") != "refresh_token") return auth_error(400, "validation_failed", "Unsupported grant type");
    const auto token = body.find("refresh_token");
    if (token == body.end() || !token->is_string())
      return auth_error(400, "validation_failed", "A refresh_token is required");
    auto session = refresh(token->get<std::string>());
    if (!session) return storage_fault(session.error());
    if (!*session) return auth_error(400, "refresh_token_not_found", "Invalid Refresh Token: Refresh Token Not Found");
    return json_reply(200, **session);
  }
  if (what == "user" && method == "GET") {
    if (!caller_.signed_in) return auth_error(401, "no_authorization", "This endpoint requires a valid Bearer token");
    auto user = find_user(caller_.user_id);
    if (!user) return storage_fault(user.error());
    if (!*user) return auth_error(403, "user_not_found", "User from sub claim in JWT does not exist");
    return json_reply(200, **user);
  }
  if (what == "logout" && method == "POST") {
    if (!caller_.signed_in) return auth_error(401, "no_authorization", "This endpoint requires a valid Bearer token");
    const std::string scope = query("scope").value_or("global");
    std::vector<std::pair<std::string, std::vector<Value>>> steps;
    if (scope == "global") {
      steps = {{"DELETE FROM refresh_tokens WHERE user_id = $1", {caller_.user_id}},
               {"DELETE FROM sessions WHERE user_id = $1", {caller_.user_id}}};
    } else if (scope == "local") {
      steps = {{"DELETE FROM refresh_tokens WHERE session_id = $1", {caller_.session_id}},
               {"DELETE FROM sessions WHERE id = $1", {caller_.session_id}}};
    } else if (scope == "others") {
      steps = {
          {"DELETE FROM refresh_tokens WHERE user_id = $1 AND session_id <> $2", {caller_.user_id, caller_.session_id}},
          {"DELETE FROM sessions WHERE user_id = $1 AND id <> $2", {caller_.user_id, caller_.session_id}}};
    } else {
      return auth_error(400, "validation_failed", "The scope must be global, local or others");
    }
    for (const auto& [sql, params] : steps) {
      auto r = db(sql, params);
      if (!r) return storage_fault(r.error());
    }
    return empty_reply(204);
  }
  return auth_error(404, "not_found", "No such endpoint");
}

// ---- tables and the procedure ----------------------------------------------------------------------------------

Reply Handler::rest() {
  const std::string what = path_.substr(9);
  if (what.rfind("rpc/", 0) == 0) return rpc(what.substr(4));
  for (const auto& t : tables())
    if (t.name == what) return rest_table(t);
  return rest_error(404, "42P01", "relation \"public." + what + "\" does not exist");
}

Reply Handler::rest_table(const Table& table) {
  const std::string& method = request_.method();
  const bool read = method == "GET" || method == "HEAD";
  if (!read && !(method == "PATCH" && table.can_update) && !(method == "DELETE" && table.can_delete))
    return rest_error(403, "42501", "permission denied for table " + table.name);
  if (table.per_user && !caller_.signed_in)
    return rest_error(401, "42501", "permission denied for table " + table.name);

  std::vector<Value> params;
  auto param = [&](std::string v) {
    params.emplace_back(std::move(v));
    return "$" + std::to_string(params.size());
  };
  std::vector<std::string> where;
  if (table.per_user) where.push_back("user_id = " + param(caller_.user_id));

  // Each column is taken once, however often it is named (each one taken is a copy of its value per row).
  std::vector<const Column*> selected;
  auto take_column = [&](const Column* c) {
    if (std::find(selected.begin(), selected.end(), c) == selected.end()) selected.push_back(c);
  };
  std::size_t select_names = 0;
  std::string order;
  std::optional<std::int64_t> limit, offset;
  bool select_given = false;
  for (const auto& [key, value] : query_) {
    if (key == "select") {
      select_given = true;
      for (const auto& name : split(value, ',')) {
        if (++select_names > kMaxSelectNames)
          return rest_error(
              400, "PGRST100",
              "failed to parse select parameter: more than " + std::to_string(kMaxSelectNames) + " names");
        if (name == "*") {
          for (const auto& c : table.columns) take_column(&c);
          continue;
        }
        const Column* c = table.find(name);
        if (!c) return rest_error(400, "42703", "column " + table.name + "." + name + " does not exist");
        take_column(c);
      }
    } else if (key == "order") {
      // Each term: a column, then at most a direction (asc, desc), then at most where nulls go (nullsfirst,
      // nullslast).
      for (const auto& term : split(value, ',')) {
        const auto parts = split(term, '.');
        const Column* c = table.find(parts[0]);
        if (!c) return rest_error(400, "42703", "column " + table.name + "." + parts[0] + " does not exist");
        std::string sql = c->name;
        std::size_t i = 1;
        if (i < parts.size() && (parts[i] == "asc" || parts[i] == "desc"))
          sql += parts[i++] == "asc" ? " ASC" : " DESC";
        if (i < parts.size() && (parts[i] == "nullsfirst" || parts[i] == "nullslast"))
          sql += parts[i++] == "nullsfirst" ? " NULLS FIRST" : " NULLS LAST";
        if (i != parts.size()) return rest_error(400, "PGRST100", "failed to parse order (" + value + ")");
        order += (order.empty() ? "" : ", ") + sql;
      }
    } else if (key == "limit" || key == "offset") {
      auto n = parse_i64(value);
      if (!n || *n < 0) return rest_error(400, "PGRST100", "failed to parse " + key + " (" + value + ")");
      (key == "limit" ? limit : offset) = *n;
    } else if (key == "columns") {
      continue;
    } else {
      const Column* c = table.find(key);
      if (!c) return rest_error(400, "42703", "column " + table.name + "." + key + " does not exist");
      if (value.rfind("eq.", 0) == 0) {
        const std::string operand = value.substr(3);
        if (c->kind == Kind::Int && !parse_i64(operand))
          return rest_error(400, "22P02", "invalid input syntax for type bigint: \"" + operand + "\"");
        if (c->kind != Kind::Text && c->kind != Kind::Int)
          return rest_error(400, "42883", "operator does not exist for column " + key);
        where.push_back(c->name + " = " + param(operand));
      } else if (value == "is.null") {
        where.push_back(c->name + " IS NULL");
      } else {
        return rest_error(400, "PGRST100", "failed to parse filter (" + value + ")");
      }
    }
  }
  if (!select_given)
    for (const auto& c : table.columns) take_column(&c);

  const std::string prefer = request_.header("prefer").value_or("");
  const bool representation = read || prefer.find("return=representation") != std::string::npos;
  std::string columns;
  for (const Column* c : selected) columns += (columns.empty() ? "" : ", ") + c->name;
  if (columns.empty()) columns = table.columns.front().name;
  std::string where_sql;
  for (const auto& w : where) where_sql += (where_sql.empty() ? " WHERE " : " AND ") + w;

  std::string sql;
  if (read) {
    sql = "SELECT " + columns + " FROM " + table.name + where_sql;
    if (!order.empty()) sql += " ORDER BY " + order;
    if (limit) sql += " LIMIT " + std::to_string(*limit);
    if (offset) sql += (limit ? "" : " LIMIT 9223372036854775807") + std::string(" OFFSET ") + std::to_string(*offset);
  } else if (method == "PATCH") {
    if (auto bad = read_body(config_.max_body_bytes)) return *bad;
    const json body = parse_body(body_);
    if (!body.is_object()) return rest_error(400, "PGRST102", "Empty or invalid json");
    std::string sets;
    for (const auto& [name, v] : body.items()) {
      const Column* c = table.find(name);
      if (!c) return rest_error(400, "PGRST204", "Could not find the '" + name + "' column of '" + table.name + "'");
      if (!c->writable) return rest_error(403, "42501", "permission denied for column " + name);
      auto text = column_text(c->kind, v);
      if (!text && c->kind == Kind::Int && v.is_number())
        return rest_error(400, "22003", "value out of range for column " + name + ": expected a 64-bit integer");
      if (!text)
        return rest_error(400, "22P02", "invalid input for column " + name + ": expected " + kind_name(c->kind));
      sets += (sets.empty() ? "" : ", ") + name + " = " + param(std::move(*text));
    }
    if (sets.empty()) return representation ? json_reply(200, json::array()) : empty_reply(204);
    sql = "UPDATE " + table.name + " SET " + sets + where_sql;
    if (representation) sql += " RETURNING " + columns;
  } else {
    sql = "DELETE FROM " + table.name + where_sql;
    if (representation) sql += " RETURNING " + columns;
  }
  auto rows = db(sql, params);
  if (!rows) return storage_fault(rows.error());
  if (!representation) return empty_reply(204);
  json out = json::array();
  for (const auto& row : rows->rows) {
    json obj = json::object();
    for (std::size_t i = 0; i < selected.size() && i < row.size(); ++i)
      obj[selected[i]->name] = cell(row[i], selected[i]->kind);
    out.push_back(std::move(obj));
  }
  const std::string accept = request_.header("accept").value_or("");
  if (accept.find("application/vnd.pgrst.object+json") != std::string::npos) {
    if (out.size() != 1)
      return rest_error(406, "PGRST116", "JSON object requested, multiple (or no) rows returned",
                        "The result contains " + std::to_string(out.size()) + " rows");
    Reply r = json_reply(200, out[0]);
    r.type = "application/vnd.pgrst.object+json; charset=utf-8";
    return r;
  }
  Reply r = json_reply(200, out);
  r.extra.push_back({"Content-Range", out.empty() ? "*/*" : "0-" + std::to_string(out.size() - 1) + "/*"});
  return r;
}

Reply Handler::rpc(const std::string& name) {
  if (name != "register_device")
    return rest_error(404, "PGRST202", "Could not find the function public." + name + " in the schema cache");
  if (request_.method() != "POST") return rest_error(405, "PGRST101", "Only POST is allowed for this function");
  if (!caller_.signed_in) return rest_error(401, "42501", "permission denied for function register_device");
  if (auto bad = read_body(kSmallBodyBytes)) return *bad;
  const json body = parse_body(body_);
  if (!body.is_object()) return rest_error(400, "PGRST102", "Empty or invalid json");
  Args args{body, std::nullopt};
  const auto key = args.text("p_device_key", 100);
  const auto device_name = args.text("p_name", 200);
  const auto platform = args.text("p_platform", 40);
  if (args.bad) return rest_error(400, "22P02", "invalid input for " + *args.bad + ": expected a short text");
  if (!key || key->empty() || !device_name || !platform)
    return rest_error(400, "PGRST202", "register_device needs p_device_key, p_name and p_platform");
  auto r =
      db("INSERT INTO devices (id, user_id, device_key, name, platform, last_seen) VALUES ($1, $2, $3, $4, $5, $6) "
         "ON CONFLICT (user_id, device_key) DO UPDATE SET name = excluded.name, platform = excluded.platform, "
         "last_seen = excluded.last_seen",
         {random_uuid(), caller_.user_id, *key, *device_name, *platform, iso_time(now_ms())});
  if (!r) return storage_fault(r.error());
  return empty_reply(204);
}

// ---- functions ---------------------------------------------------------------------------------------------------

Reply Handler::function(const std::string& name) {
  if (request_.method() != "POST") return function_error(405, "Only POST is allowed.");
  static const std::pair<std::string_view, Reply (Handler::*)(Args&, const std::string&)> kFunctions[] = {
      {"device", &Handler::fn_device},
      {"pair", &Handler::fn_pair},
      {"manage", &Handler::fn_manage},
      {"subtitles", &Handler::fn_subtitles}};
  const auto fn =
      std::find_if(std::begin(kFunctions), std::end(kFunctions), [&](const auto& f) { return f.first == name; });
  if (fn == std::end(kFunctions)) return function_error(404, "No such function.");
  if (auto bad = read_body(kSmallBodyBytes)) return *bad;
  const json body = parse_body(body_);
  if (!body.is_object()) return function_error(400, "The request body must be a JSON object.");
  Args args{body, std::nullopt};
  const auto action = args.text("action", 40);
  if (args.bad || !action) return function_error(400, "The request needs an action.");
  return (this->*fn->second)(args, *action);
}

Reply Handler::fn_device(Args& args, const std::string& action) {
  if (action != "start") return function_error(400, "Unknown action.");
  const auto hardware_id = args.text("hardwareId");
  const auto terms = args.text("terms", 40);
  if (args.bad) return function_error(400, "The field " + *args.bad + " must be a short text.");
  if (auto refused = limit_starts()) return *refused;
  const std::string user_id = random_uuid();
  if (user_id.empty()) return function_error(500, "Server error. Please try again.");
  const std::int64_t now = now_ms();
  auto u = db("INSERT INTO users (id, email, hardware_id, terms, created_at) VALUES ($1, $2, $3, $4, $5)",
              {user_id, user_id + "@" + config_.device_email_domain, hardware_id, terms, iso_time(now)});
  if (!u) return storage_fault(u.error());
  auto d = db("INSERT INTO user_data (user_id, updated_at) VALUES ($1, $2)", {user_id, iso_time(now)});
  if (!d) return storage_fault(d.error());
  auto token = one_time_token(user_id);
  if (!token) return storage_fault(token.error());
  return json_reply(200, {{"tokenHash", *token}});
}

// The caller's address: the peer, or behind a trusted proxy the nearest address in X-Forwarded-For that is not
// itself a trusted proxy (entries further left were written by the client and prove nothing).
std::string Handler::client_address() const {
  const std::string peer = request_.peer_ip();
  const auto& trusted = config_.trusted_proxies;
  auto is_trusted = [&](const std::string& a) { return std::find(trusted.begin(), trusted.end(), a) != trusted.end(); };
  if (!is_trusted(peer)) return peer;
  std::vector<std::string> hops;
  for (const auto& h : request_.headers())
    if (net::iequals_ascii(h.name, "x-forwarded-for"))
      for (auto& hop : split(h.value, ',')) hops.push_back(std::move(hop));
  std::string client = peer;
  for (auto hop = hops.rbegin(); hop != hops.rend(); ++hop) {
    auto address = numeric_address(*hop);
    if (!address) break;  // not an address: what stands left of it cannot be trusted either
    client = *address;
    if (!is_trusted(client)) break;
  }
  return client;
}

// The counters of a kind of attempt that this request moves: its address's and, when signed in, its account's.
// Wrong codes are counted under "address:..." and "user:...", starts under "start:address:..." and so on.
std::vector<std::string> Handler::attempt_keys(std::string_view counter) const {
  std::vector<std::string> keys = {std::string(counter) + "address:" + client_address()};
  if (caller_.signed_in) keys.push_back(std::string(counter) + "user:" + caller_.user_id);
  return keys;
}

// Counts one attempt of a kind against this address and, signed in, this account, unless one of them has already
// made `limit` in the window: the check and the count are one step under the counters' locks, so that requests
// arriving together cannot all pass the check before any of them is counted. Gives the ids of the rows counted, or
// nullopt when over the limit.
base::Result<std::optional<std::vector<std::string>>> Handler::take_attempt(std::string_view counter, int limit) {
  const std::int64_t now = now_ms();
  const std::string since = std::to_string(now - kAttemptWindowMs);
  auto old = db("DELETE FROM failed_attempts WHERE at < $1", {since});
  if (!old) return old.error();
  const auto keys = attempt_keys(counter);
  std::optional<std::vector<std::string>> taken;
  auto done = store_.run_locked(keys, [&](Transaction& tx) -> base::Result<void> {
    for (const auto& who : keys) {
      auto n = tx.run("SELECT COUNT(*) FROM failed_attempts WHERE who = $1 AND at > $2", {who, since});
      if (!n) return n.error();
      if (!n->empty() && parse_i64(n->rows[0][0].value_or("0")).value_or(0) >= limit) return {};
    }
    std::vector<std::string> ids;
    for (const auto& who : keys) {
      ids.push_back(random_uuid());
      auto r = tx.run("INSERT INTO failed_attempts (id, who, at) VALUES ($1, $2, $3)",
                      {ids.back(), who, std::to_string(now)});
      if (!r) return r.error();
    }
    taken = std::move(ids);
    return {};
  });
  if (!done) return done.error();
  return taken;
}

// 429 once this address or account has sent ten wrong codes or keys in ten minutes. Otherwise this try is counted
// now as a wrong one, and taken back once the answer shows that it was not (Handler::answer).
std::optional<Reply> Handler::refuse_after_wrong_codes() {
  auto taken = take_attempt("", kMaxFailedAttempts);
  if (!taken) return storage_fault(taken.error());
  if (!*taken) return function_error(429, "Too many wrong codes. Please wait a few minutes and try again.");
  held_attempts_ = std::move(**taken);
  return std::nullopt;
}

// A wrong code or key: its try, counted in advance, stays counted. Gives `answer`.
Reply Handler::wrong_code(Reply answer) {
  held_attempts_.clear();
  return answer;
}

// New accounts and pairing codes: each counts; 429 once this address or account has started the limit's number in
// ten minutes.
std::optional<Reply> Handler::limit_starts() {
  if (config_.start_limit <= 0) return std::nullopt;
  auto taken = take_attempt("start:", config_.start_limit);
  if (!taken) return storage_fault(taken.error());
  if (!*taken)
    return function_error(429, "Too many requests from this address. Please wait a few minutes and try again.");
  return std::nullopt;
}

// A code as typed: upper case, without blanks and dashes.
std::string normal_code(std::string_view typed) {
  std::string out;
  for (char c : typed) {
    if (c == ' ' || c == '-' || c == '\t') continue;
    out.push_back(c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c);
  }
  return out;
}

Reply Handler::fn_pair(Args& args, const std::string& action) {
  const std::int64_t now = now_ms();
  if (action == "start") {
    const std::string mode = args.text("mode", 10).value_or("join");
    const std::string device_name = args.text("deviceName", 100).value_or("Device");
    const auto hardware_id = args.text("hardwareId");
    if (args.bad) return function_error(400, "The field " + *args.bad + " must be a short text.");
    if (mode != "join" && mode != "add") return function_error(400, "The mode must be join or add.");
    if (mode == "add" && !caller_.signed_in) return function_error(401, "Sign in first.");
    if (auto refused = limit_starts()) return *refused;
    auto old = db("DELETE FROM pair_codes WHERE expires_at < $1", {std::to_string(now)});
    if (!old) return storage_fault(old.error());
    const std::string secret = random_token();
    for (int attempt = 0; attempt < 8; ++attempt) {
      const std::string code = random_text(6, kCodeAlphabet);
      if (code.empty() || secret.empty()) return function_error(500, "Server error. Please try again.");
      auto r =
          db("INSERT INTO pair_codes (code, secret_hash, mode, device_name, hardware_id, user_id, status, expires_at) "
             "VALUES ($1, $2, $3, $4, $5, $6, 'waiting', $7)",
             {code, sha256_hex(secret), mode, device_name, mode == "join" ? hardware_id : std::nullopt,
              mode == "add" ? Value(caller_.user_id) : std::nullopt, std::to_string(now + kPairCodeMs)});
      if (r) return json_reply(200, {{"code", code}, {"secret", secret}});
      if (r.error().kind != base::ErrorKind::InvalidData) return storage_fault(r.error());
    }
    return function_error(503, "Server error. Please try again.");
  }
  if (action == "poll") {
    const auto code = args.text("code", 20);
    const auto secret = args.text("secret", 100);
    if (args.bad || !code || !secret) return function_error(400, "A code and its secret are needed.");
    auto row = db("SELECT secret_hash, status, expires_at, mode FROM pair_codes WHERE code = $1", {normal_code(*code)});
    if (!row) return storage_fault(row.error());
    // An unknown code, a wrong secret and an old code look the same: the poller learns nothing.
    if (row->empty() || !same_secret(*row->rows[0][0], sha256_hex(*secret)))
      return json_reply(200, {{"status", "expired"}});
    const std::string status = *row->rows[0][1];
    const bool expired = parse_i64(*row->rows[0][2]).value_or(0) <= now;
    if (status == "added") return json_reply(200, {{"status", "added"}});
    if (status == "approved") {
      auto taken = db("UPDATE pair_codes SET status = 'used' WHERE code = $1 AND status = 'approved' RETURNING user_id",
                      {normal_code(*code)});
      if (!taken) return storage_fault(taken.error());
      if (taken->empty()) return json_reply(200, {{"status", "expired"}});
      auto token = one_time_token(*taken->rows[0][0]);
      if (!token) return storage_fault(token.error());
      return json_reply(200, {{"status", "approved"}, {"tokenHash", *token}});
    }
    if (status == "waiting" && !expired) return json_reply(200, {{"status", "waiting"}});
    return json_reply(200, {{"status", "expired"}});
  }
  if (action == "approve") {
    if (!caller_.signed_in) return function_error(401, "Sign in first.");
    const auto code = args.text("code", 20);
    if (args.bad || !code) return function_error(400, "Type the code shown on the new device.");
    if (auto refused = refuse_after_wrong_codes()) return *refused;
    auto row =
        db("UPDATE pair_codes SET status = 'approved', user_id = $2 WHERE code = $1 AND mode = 'join' AND "
           "status = 'waiting' AND expires_at > $3 RETURNING device_name",
           {normal_code(*code), caller_.user_id, std::to_string(now)});
    if (!row) return storage_fault(row.error());
    if (row->empty())
      return wrong_code(function_error(404, "That code is not valid. Check it, or get a new code on the new device."));
    return json_reply(200, {{"deviceName", *row->rows[0][0]}});
  }
  return function_error(400, "Unknown action.");
}

std::string Handler::manage_key(const std::string& user_id, const std::string& generation) const {
  // Derived from the signing secret, never stored: a reset moves the generation and every older key stops working.
  const std::string mac = hmac_sha256(secret_, "manage-key:" + user_id + ":" + generation);
  std::string key;
  for (unsigned char b : mac) {
    key.push_back(kCodeAlphabet[b % kCodeAlphabet.size()]);
    if (key.size() == 12) break;
  }
  return key;
}

Reply Handler::fn_manage(Args& args, const std::string& action) {
  if (action == "key") {
    if (!caller_.signed_in) return function_error(401, "Sign in first.");
    const bool reset = args.flag("reset");
    args.text("deviceKey", 100);
    if (args.bad) return function_error(400, "The field " + *args.bad + " has the wrong type.");
    const std::string fresh_id = random_text(8, kCodeAlphabet);
    if (fresh_id.empty()) return function_error(500, "Server error. Please try again.");
    auto named = db("UPDATE users SET manage_id = $2 WHERE id = $1 AND manage_id IS NULL", {caller_.user_id, fresh_id});
    if (!named && named.error().kind != base::ErrorKind::InvalidData) return storage_fault(named.error());
    if (reset) {
      auto r = db("UPDATE users SET manage_generation = manage_generation + 1 WHERE id = $1", {caller_.user_id});
      if (!r) return storage_fault(r.error());
    }
    auto row = db("SELECT manage_id, manage_generation FROM users WHERE id = $1", {caller_.user_id});
    if (!row) return storage_fault(row.error());
    if (row->empty() || !row->rows[0][0]) return function_error(500, "Server error. Please try again.");
    return json_reply(200, {{"deviceId", *row->rows[0][0]}, {"key", manage_key(caller_.user_id, *row->rows[0][1])}});
  }
  if (action == "claim" || action == "signin") {
    if (auto refused = refuse_after_wrong_codes()) return *refused;
    std::optional<std::string> user_id;
    if (action == "claim") {
      const auto code = args.text("code", 20);
      if (args.bad || !code) return function_error(400, "A code is needed.");
      auto row =
          db("UPDATE pair_codes SET status = 'added' WHERE code = $1 AND mode = 'add' AND status = 'waiting' AND "
             "expires_at > $2 RETURNING user_id",
             {normal_code(*code), std::to_string(now_ms())});
      if (!row) return storage_fault(row.error());
      if (!row->empty()) user_id = row->rows[0][0];
    } else {
      const auto device_id = args.text("deviceId", 20);
      const auto key = args.text("key", 40);
      if (args.bad || !device_id || !key) return function_error(400, "A device ID and a key are needed.");
      auto row = db("SELECT id, manage_generation FROM users WHERE manage_id = $1", {normal_code(*device_id)});
      if (!row) return storage_fault(row.error());
      if (!row->empty() && same_secret(normal_code(*key), manage_key(*row->rows[0][0], *row->rows[0][1])))
        user_id = row->rows[0][0];
    }
    if (!user_id)
      return wrong_code(action == "claim" ? function_error(404, "That code is not valid or has expired.")
                                          : function_error(401, "The device ID or key is not right."));
    auto token = one_time_token(*user_id);
    if (!token) return storage_fault(token.error());
    return json_reply(200, {{"tokenHash", *token}});
  }
  return function_error(400, "Unknown action.");
}

// Subtitle files named like "Title.S01E02.en.srt", "Title (2019).fr.srt" or "Title.2019.de.sdh.srt".
Reply Handler::fn_subtitles(Args& args, const std::string& action) {
  namespace fs = std::filesystem;
  const json& body = args.body;
  const fs::path folder(config_.subtitles_dir);
  if (action == "download") {
    if (!body.contains("id") || !body["id"].is_string()) return function_error(400, "A subtitle id is needed.");
    const std::string id = body["id"];
    if (config_.subtitles_dir.empty() || id.empty() || id.find('/') != std::string::npos || id.front() == '.' ||
        fs::path(id).extension() != ".srt")
      return function_error(404, "No such subtitle.");
    std::error_code ec;
    const fs::path file = folder / id;
    if (!fs::is_regular_file(fs::symlink_status(file, ec)) || fs::file_size(file, ec) > 4 * 1024 * 1024)
      return function_error(404, "No such subtitle.");
    std::ifstream in(file, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return json_reply(200, {{"text", net::utf8_lossy(text.str())}});
  }
  if (action != "search") return function_error(400, "Unknown action.");
  json results = json::array();
  if (config_.subtitles_dir.empty()) return json_reply(200, {{"results", results}});
  const std::string query = body.contains("query") && body["query"].is_string() ? body["query"].get<std::string>() : "";
  std::vector<std::string> words;
  {
    std::string word;
    for (char c : net::lower_ascii(query) + " ") {
      if (std::isalnum(static_cast<unsigned char>(c))) {
        word.push_back(c);
      } else if (!word.empty()) {
        words.push_back(word);
        word.clear();
      }
    }
  }
  std::set<std::string> languages;
  if (body.contains("languages") && body["languages"].is_array())
    for (const auto& l : body["languages"])
      if (l.is_string()) languages.insert(net::lower_ascii(l.get<std::string>()));
  // A whole number, or a text of one ("2019").
  auto number = [&](const char* name) -> std::optional<std::int64_t> {
    if (!body.contains(name)) return std::nullopt;
    const json& v = body[name];
    if (v.is_number_integer()) return bigint_value(v);
    if (v.is_string()) return parse_i64(net::trim_ascii(v.get_ref<const std::string&>()));
    return std::nullopt;
  };
  const auto season = number("season"), episode = number("episode"), year = number("year");
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(folder, ec)) {
    if (!entry.is_regular_file() || entry.path().extension() != ".srt") continue;
    const std::string name = entry.path().filename().string();
    const std::string lower = net::lower_ascii(name);
    bool match = !words.empty();
    for (const auto& w : words) match = match && lower.find(w) != std::string::npos;
    if (season && episode) {
      char tag[16];
      std::snprintf(tag, sizeof tag, "s%02llde%02lld", static_cast<long long>(*season),
                    static_cast<long long>(*episode));
      match = match && lower.find(tag) != std::string::npos;
    } else if (year) {
      match = match && lower.find(std::to_string(*year)) != std::string::npos;
    }
    if (!match) continue;
    std::vector<std::string> parts = split(lower.substr(0, lower.size() - 4), '.');
    const bool hearing = parts.size() > 1 && (parts.back() == "sdh" || parts.back() == "hi");
    if (hearing) parts.pop_back();
    const std::string lang =
        parts.size() > 1 && parts.back().size() >= 2 && parts.back().size() <= 3 ? parts.back() : "";
    if (!languages.empty() && !languages.count(lang)) continue;
    results.push_back({{"id", name},
                       {"name", name.substr(0, name.size() - 4)},
                       {"downloads", 0},
                       {"hearingImpaired", hearing},
                       {"machine", false},
                       {"lang", lang}});
  }
  return json_reply(200, {{"results", results}});
}

bool allowed_origin(std::string_view origin) {
  static const std::regex kPage(R"(^http://127\.0\.0\.1:[0-9]{1,5}$)");
  return std::regex_match(origin.begin(), origin.end(), kPage);
}

}  // namespace

base::Result<void> Service::init() {
  auto schema = create_schema(store_);
  if (!schema) return schema;
  const std::string fresh = random_token();
  if (fresh.empty()) return base::other_error("the random source failed");
  // The first process to start stores its secret; every process then uses the stored one.
  auto insert =
      store_.run("INSERT INTO settings (name, value) VALUES ('jwt_secret', $1) ON CONFLICT (name) DO NOTHING", {fresh});
  if (!insert) return insert.error();
  auto row = store_.run("SELECT value FROM settings WHERE name = 'jwt_secret'");
  if (!row) return row.error();
  if (row->empty() || !row->rows[0][0]) return base::other_error("the signing secret could not be stored");
  secret_ = *row->rows[0][0];
  return {};
}

base::Result<std::int64_t> Service::add_notice(const std::string& message, const std::string& link,
                                               const std::string& platforms_json) {
  auto next = store_.run("SELECT COALESCE(MAX(id), 0) + 1 FROM notices");
  if (!next) return next.error();
  const std::string id = next->rows[0][0].value_or("1");
  auto r = store_.run(
      "INSERT INTO notices (id, message, link, platforms) VALUES ($1, $2, $3, $4)",
      {id, message, link.empty() ? Value() : Value(link), platforms_json.empty() ? Value() : Value(platforms_json)});
  if (!r) return r.error();
  return parse_i64(id).value_or(0);
}

void Service::handle(net::Request& request) {
  const auto began = std::chrono::steady_clock::now();
  Reply reply;
  const std::string origin = request.header("origin").value_or("");
  if (request.method() == "OPTIONS") {
    reply = empty_reply(204);
    reply.extra = {{"Access-Control-Allow-Methods", "GET, HEAD, POST, PATCH, DELETE, OPTIONS"},
                   {"Access-Control-Allow-Headers",
                    "authorization, apikey, x-client-info, content-type, prefer, accept, accept-profile, "
                    "content-profile, x-supabase-api-version, x-region, range"},
                   {"Access-Control-Max-Age", "600"}};
  } else {
    try {
      Handler handler(store_, config_, secret_, request);
      reply = handler.answer();
    } catch (const std::exception& e) {
      log_line(std::string("account: failure while answering: ") + e.what());
      reply = json_reply(
          500, {{"message", "Server error. Please try again."}, {"error", "Server error. Please try again."}});
    }
  }
  net::Headers headers;
  if (!reply.type.empty()) headers.push_back({"Content-Type", reply.type});
  for (auto& h : reply.extra) headers.push_back(std::move(h));
  if (!origin.empty() && allowed_origin(origin)) {
    headers.push_back({"Access-Control-Allow-Origin", origin});
    headers.push_back({"Access-Control-Expose-Headers", "Content-Range, X-Supabase-Api-Version, X-Relay-Error"});
  }
  headers.push_back({"Vary", "Origin"});
  headers.push_back({"X-Supabase-Api-Version", "2024-01-01"});
  // The time the answer took inside the service, in milliseconds: the benchmark splits a request's latency with it.
  char timing[48];
  std::snprintf(timing, sizeof timing, "app;dur=%.3f",
                std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - began).count());
  headers.push_back({"Server-Timing", timing});
  const std::string path = request.target().substr(0, request.target().find('?'));
  log_line("account: " + request.method() + " " + path + " " + std::to_string(reply.status));
  const auto size = reply.body.size();
  request.respond(reply.status, headers, std::make_unique<net::BytesReader>(std::move(reply.body)), size);
}

}  // namespace account
