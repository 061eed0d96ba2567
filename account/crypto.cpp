/*
 * Draws random bytes, hashes, signs and encodes them as text, with free functions that share no
 * state. Random texts, tokens and UUIDs come from one kernel source and hand its failure on as an
 * empty string, so a caller has to test for empty before using a result. A JWT is signed over its
 * encoded text, and checking one recomputes the HMAC over the same characters before any JSON is
 * parsed.
 */
#include "crypto.h"

#include <sys/random.h>

#include <cerrno>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>

namespace account {

std::string random_bytes(std::size_t n) {
  std::string out(n, '\0');
  std::size_t got = 0;
  // getrandom may deliver fewer bytes than asked or be interrupted by a signal, so the loop goes
  // on at offset got; any other error discards the partial result.
  while (got < n) {
    const ssize_t r = ::getrandom(out.data() + got, n - got, 0);
    if (r < 0) {
      if (errno == EINTR) continue;
      return {};
    }
    got += static_cast<std::size_t>(r);
  }
  return out;
}

// The alphabet must hold 1 to 256 characters. With ten digits limit is 250: bytes 250 to 255 are
// dropped and each digit keeps exactly 25 byte values.
std::string random_text(std::size_t n, std::string_view alphabet) {
  std::string out;
  const unsigned limit = 256 - 256 % alphabet.size();  // bytes at or above it would favour the first letters
  while (out.size() < n) {
    // Twice the need, since some bytes are dropped; if too few pass, the outer loop draws again.
    const std::string bytes = random_bytes(n * 2);
    if (bytes.empty()) return {};
    for (unsigned char b : bytes) {
      if (b >= limit) continue;
      out.push_back(alphabet[b % alphabet.size()]);
      if (out.size() == n) break;
    }
  }
  return out;
}

std::string random_token() {
  const std::string bytes = random_bytes(32);
  return bytes.empty() ? std::string() : base64url(bytes);
}

std::string random_uuid() {
  std::string b = random_bytes(16);
  if (b.empty()) return {};
  // The version goes in the high half of byte 6 and the bits 10 at the top of byte 8 (0xFF becomes
  // 0xBF); the other 122 bits stay random.
  b[6] = static_cast<char>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<char>((b[8] & 0x3F) | 0x80);
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    const auto c = static_cast<unsigned char>(b[static_cast<std::size_t>(i)]);
    out.push_back(hex[c >> 4]);
    out.push_back(hex[c & 15]);
  }
  return out;
}

std::string sha256_hex(std::string_view data) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), digest);
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned char c : digest) {
    out.push_back(hex[c >> 4]);
    out.push_back(hex[c & 15]);
  }
  return out;
}

std::string hmac_sha256(std::string_view key, std::string_view data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
       data.size(), digest, &len);
  return std::string(reinterpret_cast<const char*>(digest), len);
}

std::string base64url(std::string_view bytes) {
  static const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  std::size_t i = 0;
  // Written as i + 2 < size because size - 2 would wrap around for inputs shorter than two bytes.
  for (; i + 2 < bytes.size(); i += 3) {
    const unsigned v = (static_cast<unsigned char>(bytes[i]) << 16) | (static_cast<unsigned char>(bytes[i + 1]) << 8) |
                       static_cast<unsigned char>(bytes[i + 2]);
    out += {alphabet[v >> 18], alphabet[(v >> 12) & 63], alphabet[(v >> 6) & 63], alphabet[v & 63]};
  }
  // One byte left over gives two characters, two give three, without "=" padding: "M" becomes
  // "TQ".
  if (i + 1 == bytes.size()) {
    const unsigned v = static_cast<unsigned char>(bytes[i]) << 16;
    out += {alphabet[v >> 18], alphabet[(v >> 12) & 63]};
  } else if (i + 2 == bytes.size()) {
    const unsigned v = (static_cast<unsigned char>(bytes[i]) << 16) | (static_cast<unsigned char>(bytes[i + 1]) << 8);
    out += {alphabet[v >> 18], alphabet[(v >> 12) & 63], alphabet[(v >> 6) & 63]};
  }
  return out;
}

std::optional<std::string> base64url_decode(std::string_view text) {
  std::string out;
  unsigned v = 0;
  int bits = 0;
  for (char c : text) {
    int d;
    if (c >= 'A' && c <= 'Z')
      d = c - 'A';
    else if (c >= 'a' && c <= 'z')
      d = c - 'a' + 26;
    else if (c >= '0' && c <= '9')
      d = c - '0' + 52;
    else if (c == '-')
      d = 62;
    else if (c == '_')
      d = 63;
    else
      return std::nullopt;
    // Old bits fall off the top of v; only the lowest ones are read. For "TW", 19 * 64 + 22 = 1238
    // holds 12 bits: shifted right by 4 it gives 77, "M", and 4 bits stay.
    v = (v << 6) | static_cast<unsigned>(d);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((v >> bits) & 0xFF));
    }
  }
  if (bits >= 6) return std::nullopt;  // one character left over: not a valid length
  return out;
}

bool same_secret(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  // Differences are gathered over the whole length instead of returning at the first one, which
  // would show in the timing.
  for (std::size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

std::string sign_jwt(const nlohmann::json& claims, std::string_view secret) {
  const std::string head = base64url(R"({"alg":"HS256","typ":"JWT"})") + "." + base64url(claims.dump());
  return head + "." + base64url(hmac_sha256(secret, head));
}

std::optional<nlohmann::json> verify_jwt(std::string_view token, std::string_view secret, std::int64_t now_s) {
  const auto dot1 = token.find('.');
  const auto dot2 = token.rfind('.');
  // Fewer than two dots fail here; with more than two, the extra ones land in the body, where
  // base64url_decode refuses them.
  if (dot1 == std::string_view::npos || dot2 == dot1) return std::nullopt;
  const auto head = base64url_decode(token.substr(0, dot1));
  const auto body = base64url_decode(token.substr(dot1 + 1, dot2 - dot1 - 1));
  const auto sig = base64url_decode(token.substr(dot2 + 1));
  if (!head || !body || !sig) return std::nullopt;
  if (!same_secret(*sig, hmac_sha256(secret, token.substr(0, dot2)))) return std::nullopt;
  const auto header = nlohmann::json::parse(*head, nullptr, false);
  if (!header.is_object() || header.value("alg", "") != "HS256") return std::nullopt;
  auto claims = nlohmann::json::parse(*body, nullptr, false);
  if (!claims.is_object() || !claims.contains("exp") || !claims["exp"].is_number_integer()) return std::nullopt;
  // A token has already expired in the second "exp" names: with exp 1000 it passes at 999 and
  // fails at 1000.
  if (claims["exp"].get<std::int64_t>() <= now_s) return std::nullopt;
  return claims;
}

}  // namespace account
