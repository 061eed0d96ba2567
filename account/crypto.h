// The service's secrets and tokens: random bytes from the system, SHA-256 and HMAC-SHA-256 (OpenSSL), base64url,
// and the HS256 access tokens that the web page's client library carries.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace account {

// n random bytes from getrandom(2); empty when the system's source fails.
std::string random_bytes(std::size_t n);
// A random text of n characters drawn from `alphabet` (without bias); empty when the random source fails.
std::string random_text(std::size_t n, std::string_view alphabet);
// 32 random bytes as base64url: refresh tokens, one-time tokens, pairing secrets.
std::string random_token();
// A random UUID version 4 in lower-case hex.
std::string random_uuid();

std::string sha256_hex(std::string_view data);
std::string hmac_sha256(std::string_view key, std::string_view data);  // raw 32 bytes

std::string base64url(std::string_view bytes);
std::optional<std::string> base64url_decode(std::string_view text);

// Compares two texts in time that does not depend on where they differ.
bool same_secret(std::string_view a, std::string_view b);

// An HS256 token of the claims.
std::string sign_jwt(const nlohmann::json& claims, std::string_view secret);
// The claims of a token signed with `secret` whose "exp" is later than now_s; nullopt otherwise.
std::optional<nlohmann::json> verify_jwt(std::string_view token, std::string_view secret, std::int64_t now_s);

}  // namespace account
