#include "net/text.h"

namespace net {

std::size_t utf8_next(std::string_view s, std::size_t at, char32_t* cp, std::size_t* bad) {
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[at + k]); };
  unsigned char c = b(0);
  if (bad) *bad = 1;
  if (c < 0x80) {
    if (cp) *cp = c;
    return 1;
  }
  std::size_t need;
  char32_t v;
  unsigned char lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    need = 1, v = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    need = 2, v = c & 0x0F;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    need = 3, v = c & 0x07;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  for (std::size_t k = 1; k <= need; ++k) {
    if (at + k >= s.size()) return 0;
    unsigned char x = b(k);
    if (x < lo || x > hi) return 0;
    lo = 0x80;
    hi = 0xBF;
    v = (v << 6) | (x & 0x3F);
    if (bad) *bad = k + 1;
  }
  if (cp) *cp = v;
  return need + 1;
}

bool valid_utf8(std::string_view bytes) {
  std::size_t i = 0;
  while (i < bytes.size()) {
    std::size_t n = utf8_next(bytes, i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    std::size_t bad;
    std::size_t n = utf8_next(bytes, i, nullptr, &bad);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      i += bad;
    } else {
      out.append(bytes.substr(i, n));
      i += n;
    }
  }
  return out;
}

std::string_view trim_unicode_start(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    char32_t cp;
    std::size_t n = utf8_next(s, i, &cp);
    if (n == 0 || !is_unicode_white_space(cp)) break;
    i += n;
  }
  return s.substr(i);
}

std::string_view trim_unicode(std::string_view s) {
  s = trim_unicode_start(s);
  // Walk forward remembering the end of the last code point that is not white space.
  std::size_t i = 0, last = 0;
  while (i < s.size()) {
    char32_t cp;
    std::size_t n = utf8_next(s, i, &cp);
    if (n == 0) n = 1, cp = 0xFFFD;
    i += n;
    if (!is_unicode_white_space(cp)) last = i;
  }
  return s.substr(0, last);
}

std::size_t utf8_decodable_length(std::string_view bytes) {
  // The decoder starts afresh at every byte that is not a continuation byte (10xxxxxx): the last such byte within
  // the last three is where an unfinished sequence would begin.
  for (std::size_t k = 1; k <= 3 && k <= bytes.size(); ++k) {
    const auto c = static_cast<unsigned char>(bytes[bytes.size() - k]);
    if ((c & 0xC0) == 0x80) continue;
    if (c < 0xC2 || c > 0xF4) return bytes.size();  // ASCII, or a byte that starts no sequence
    const std::size_t length = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : 2;
    return length > k ? bytes.size() - k : bytes.size();
  }
  return bytes.size();
}

}  // namespace net
