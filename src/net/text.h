// Small text helpers shared by every module: ASCII case and decimal fields of headers and queries, UTF-8 checks and
// lossy decoding as browsers do it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace net {

// The text with A-Z turned to a-z; every other byte is kept.
inline std::string lower_ascii(std::string_view s) {
  std::string out(s);
  for (auto& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// True when the two texts are the same but for the case of A-Z.
inline bool iequals_ascii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// White space of the C locale: space, tab, line feed, vertical tab, form feed, carriage return.
inline bool is_ascii_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// The text without leading white space (is_ascii_space).
inline std::string_view trim_ascii_start(std::string_view s) {
  while (!s.empty() && is_ascii_space(s.front())) s.remove_prefix(1);
  return s;
}

// The text without leading and trailing white space (is_ascii_space).
inline std::string_view trim_ascii(std::string_view s) {
  s = trim_ascii_start(s);
  while (!s.empty() && is_ascii_space(s.back())) s.remove_suffix(1);
  return s;
}

// An unsigned 64-bit decimal: an optional leading "+", then digits only, no overflow.
inline std::optional<std::uint64_t> parse_u64(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    std::uint64_t d = static_cast<std::uint64_t>(c - '0');
    if (v > (UINT64_MAX - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

// An unsigned 32-bit decimal, with the rules of parse_u64.
inline std::optional<std::uint32_t> parse_u32(std::string_view s) {
  auto v = parse_u64(s);
  if (!v || *v > UINT32_MAX) return std::nullopt;
  return static_cast<std::uint32_t>(*v);
}

// Unicode white space (the White_Space property).
inline bool is_unicode_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// The text without leading Unicode white space; stops at the first byte that is not valid UTF-8.
std::string_view trim_unicode_start(std::string_view s);

// The text without leading and trailing Unicode white space (invalid UTF-8 counts as text, not as white space).
std::string_view trim_unicode(std::string_view s);

// The UTF-8 sequence at s[at] (at < s.size()): its length, its code point in *cp; 0 when the bytes there are not a
// valid sequence, *bad then being the length of the maximal ill-formed subpart to replace (at least 1).
std::size_t utf8_next(std::string_view s, std::size_t at, char32_t* cp = nullptr, std::size_t* bad = nullptr);

// Whether the bytes are valid UTF-8.
bool valid_utf8(std::string_view bytes);

// The bytes with every maximal ill-formed subsequence replaced by U+FFFD (the WHATWG decoder's and the Unicode
// standard's recommended practice).
std::string utf8_lossy(std::string_view bytes);

// How many of the bytes can be decoded now when more may follow: all of them but a sequence begun in the last three
// bytes and not yet long enough. utf8_lossy of that many bytes, then of the rest with what follows, gives the same
// text as utf8_lossy of the whole.
std::size_t utf8_decodable_length(std::string_view bytes);

}  // namespace net
