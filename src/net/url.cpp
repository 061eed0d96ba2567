// A URL parser that follows the WHATWG URL Standard's basic URL parser state by state. Input is taken as UTF-8
// bytes; every byte outside ASCII is percent-encoded where the standard encodes code points (the same result for
// valid UTF-8). Hosts: ASCII lower-casing, percent-decoding, IPv4 number forms and IPv6; non-ASCII domain labels
// get a small mapping (ASCII-compatible full-width forms, common upper-case letters) and Punycode, not the whole
// of Unicode IDNA processing.
#include "net/url.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "net/text.h"

namespace net {

namespace {

// Stands for the end of input wherever a byte is read as an int: the byte readers give 0 to 255,
// so -1 cannot clash with a real byte, not even with NUL.
constexpr int kEof = -1;

bool is_alpha(int c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(int c) { return c >= '0' && c <= '9'; }
bool is_hex(int c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
// Needs a byte that passed is_hex. Setting bit 0x20 folds upper case onto lower, so 'A' and 'a'
// both give 10.
int hex_value(int c) { return is_digit(c) ? c - '0' : (c | 0x20) - 'a' + 10; }
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }

// Percent-encode sets, as predicates on one byte (bytes >= 0x7f are always in them).
bool in_c0_control(unsigned char c) { return c < 0x20 || c > 0x7e; }
// '%' is in none of these sets, so an escape already present in the input passes through as it
// stands and is not escaped twice.
bool in_fragment(unsigned char c) {
  return in_c0_control(c) || c == ' ' || c == '"' || c == '<' || c == '>' || c == '`';
}
bool in_query(unsigned char c) { return in_c0_control(c) || c == ' ' || c == '"' || c == '#' || c == '<' || c == '>'; }
bool in_special_query(unsigned char c) { return in_query(c) || c == '\''; }
bool in_path(unsigned char c) { return in_query(c) || c == '?' || c == '`' || c == '{' || c == '}'; }
// Holds the delimiters '/', ':' and '@' as well, so a user name or password written back by href
// cannot end the credentials early. The range '[' to '^' covers '[', '\', ']' and '^'.
bool in_userinfo(unsigned char c) {
  return in_path(c) || c == '/' || c == ':' || c == ';' || c == '=' || c == '@' || (c >= '[' && c <= '^') || c == '|';
}

// "%" and two upper-case hexadecimal digits.
void append_escaped(std::string& out, unsigned char c) {
  static const char digits[] = "0123456789ABCDEF";
  out += '%';
  out += digits[c >> 4];
  out += digits[c & 15];
}

// Works on one byte, so a character of several bytes becomes several escapes: U+00E9, bytes C3 A9,
// is written as "%C3%A9".
void encode_byte(std::string& out, unsigned char c, bool (*set)(unsigned char)) {
  if (set(c)) {
    append_escaped(out, c);
  } else {
    out += static_cast<char>(c);
  }
}

std::string encode(std::string_view s, bool (*set)(unsigned char)) {
  std::string out;
  for (unsigned char c : s) encode_byte(out, c, set);
  return out;
}

bool is_special_scheme(std::string_view s) {
  return s == "http" || s == "https" || s == "ws" || s == "wss" || s == "ftp" || s == "file";
}

// Returns -1 for a scheme without a default port, "file" among them. No parsed port equals -1, so
// the comparison in the Port state never drops a port for such a scheme.
int default_port(std::string_view s) {
  if (s == "http" || s == "ws") return 80;
  if (s == "https" || s == "wss") return 443;
  if (s == "ftp") return 21;
  return -1;
}

bool is_windows_drive_letter(std::string_view s) {
  return s.size() == 2 && is_alpha(static_cast<unsigned char>(s[0])) && (s[1] == ':' || s[1] == '|');
}
bool is_normalized_windows_drive_letter(std::string_view s) {
  return s.size() == 2 && is_alpha(static_cast<unsigned char>(s[0])) && s[1] == ':';
}
// The two letters count only when the text ends there or a separator follows: "C:/x" and "C|"
// match, "C:x" does not.
bool starts_with_windows_drive_letter(std::string_view s) {
  if (s.size() < 2 || !is_windows_drive_letter(s.substr(0, 2))) return false;
  if (s.size() == 2) return true;
  char c = s[2];
  return c == '/' || c == '\\' || c == '?' || c == '#';
}

bool is_single_dot(std::string_view s) {
  return s == "." || (s.size() == 3 && s[0] == '%' && s[1] == '2' && (s[2] == 'e' || s[2] == 'E'));
}
// Escaped dots count as dots, in either case of the hexadecimal letter, so "%2E." climbs a level
// just as ".." does.
bool is_double_dot(std::string_view s) {
  std::string l;
  for (char c : s) l += lower(c);
  return l == ".." || l == ".%2e" || l == "%2e." || l == "%2e%2e";
}

// ---------------------------------------------------------------------------------------------- UTF-8

std::vector<char32_t> utf8_decode(std::string_view s) {  // invalid sequences become U+FFFD
  std::vector<char32_t> out;
  std::size_t i = 0;
  while (i < s.size()) {
    char32_t cp = 0;
    std::size_t bad = 1;
    std::size_t n = utf8_next(s, i, &cp, &bad);
    out.push_back(n ? cp : 0xfffd);  // the maximal ill-formed subpart becomes one U+FFFD
    i += n ? n : bad;
  }
  return out;
}

// ---------------------------------------------------------------------------------------------- hosts

namespace punycode {

// The parameter values that RFC 3492 fixes for Punycode. Encoder and decoder must share them, or
// the same label would not survive a round trip.
constexpr std::uint32_t base = 36, tmin = 1, tmax = 26, skew = 38, damp = 700;

// Computes the bias for the next delta from the size of this one, so that deltas of similar size
// take few digits. The first delta is damped harder, as it includes the jump from 128 to the first
// code point used.
std::uint32_t adapt(std::uint32_t delta, std::uint32_t numpoints, bool first) {
  delta = first ? delta / damp : delta / 2;
  delta += delta / numpoints;
  std::uint32_t k = 0;
  while (delta > ((base - tmin) * tmax) / 2) {
    delta /= base - tmin;
    k += base;
  }
  return k + (base - tmin + 1) * delta / (delta + skew);
}

// The threshold of the digit at position k.
std::uint32_t threshold(std::uint32_t k, std::uint32_t bias) {
  return k <= bias ? tmin : (k >= bias + tmax ? tmax : k - bias);
}

}  // namespace punycode

// Punycode (RFC 3492) of one label's code points.
bool punycode_encode(const std::vector<char32_t>& input, std::string& out) {
  using namespace punycode;
  // Digit values 0 to 25 are the letters a to z, 26 to 35 the figures 0 to 9.
  auto digit = [](std::uint32_t d) { return static_cast<char>(d < 26 ? 'a' + d : '0' + d - 26); };
  // The starting state set by RFC 3492; punycode_decode must begin with the same n and bias.
  std::uint32_t n = 128, delta = 0, bias = 72;
  // Counts the code points already written. The loop below ends when it reaches the length of the
  // input.
  std::size_t h = 0;
  for (char32_t c : input)
    if (c < 0x80) out += static_cast<char>(c), ++h;
  std::size_t b = h;
  if (b > 0) out += '-';
  while (h < input.size()) {
    // Finds the smallest code point not yet written. Code points go out in ascending order, and
    // delta counts the steps of value and position that the decoder has to repeat.
    std::uint32_t m = 0xffffffff;
    for (char32_t c : input)
      if (c >= n && c < m) m = c;
    // Done in 64 bits before the 32-bit addition, so that an oversized delta fails the label
    // instead of wrapping.
    if (static_cast<std::uint64_t>(m - n) * (h + 1) + delta > 0xffffffffULL) return false;
    delta += (m - n) * static_cast<std::uint32_t>(h + 1);
    n = m;
    for (char32_t c : input) {
      if (c < n && ++delta == 0) return false;
      if (c == n) {
        // Writes delta as a number of variable length, lowest digit first; a digit below its
        // threshold ends it. For "bücher", "bcher-" is out first, delta is (252 - 128) * 6 = 744,
        // plus 1 for the "b" passed, and 745 becomes "kva".
        std::uint32_t q = delta;
        for (std::uint32_t k = base;; k += base) {
          std::uint32_t t = threshold(k, bias);
          if (q < t) break;
          out += digit(t + (q - t) % (base - t));
          q = (q - t) / (base - t);
        }
        out += digit(q);
        bias = adapt(delta, static_cast<std::uint32_t>(h + 1), h == b);
        delta = 0;
        ++h;
      }
    }
    ++delta;
    ++n;
  }
  return true;
}

// Reverses punycode_encode for the part after "xn--" and appends to out, which must start empty
// because insert positions are counted from its beginning. After a false return, out may hold part
// of the label.
bool punycode_decode(std::string_view input, std::vector<char32_t>& out) {
  using namespace punycode;
  std::uint32_t n = 128, i = 0, bias = 72;
  // The last hyphen separates the literal ASCII from the digits, since the literal part may
  // contain hyphens of its own.
  std::size_t b = input.rfind('-');
  std::size_t pos = 0;
  if (b != std::string_view::npos) {
    for (std::size_t j = 0; j < b; ++j) {
      if (static_cast<unsigned char>(input[j]) >= 0x80) return false;
      out.push_back(static_cast<unsigned char>(input[j]));
    }
    pos = b + 1;
  }
  while (pos < input.size()) {
    std::uint32_t oldi = i, w = 1;
    for (std::uint32_t k = base;; k += base) {
      if (pos >= input.size()) return false;
      char c = input[pos++];
      std::uint32_t d;
      if (c >= 'a' && c <= 'z')
        d = static_cast<std::uint32_t>(c - 'a');
      else if (c >= 'A' && c <= 'Z')
        d = static_cast<std::uint32_t>(c - 'A');
      else if (c >= '0' && c <= '9')
        d = static_cast<std::uint32_t>(c - '0' + 26);
      else
        return false;
      // i and w are both checked in 64 bits before they grow, so hostile digit runs fail instead
      // of wrapping to another code point.
      if (static_cast<std::uint64_t>(d) * w + i > 0xffffffffULL) return false;
      i += d * w;
      std::uint32_t t = threshold(k, bias);
      if (d < t) break;
      if (static_cast<std::uint64_t>(w) * (base - t) > 0xffffffffULL) return false;
      w *= base - t;
    }
    auto len = static_cast<std::uint32_t>(out.size() + 1);
    bias = adapt(i - oldi, len, oldi == 0);
    // i holds value and position together: the quotient by the new length advances the code point,
    // the remainder is the place to insert. With "bcher-kva", i is 745 and len 6, so n becomes 128
    // + 124 = 252 and goes in at index 1. The range is tested before n is raised.
    if (i / len > 0x10ffff - n) return false;
    n += i / len;
    i %= len;
    if (n > 0x10ffff || (n >= 0xd800 && n <= 0xdfff)) return false;
    out.insert(out.begin() + i, n);
    // Moves past the code point just inserted, to match the encoder, which goes on counting from
    // the position after it.
    ++i;
  }
  return true;
}

// A small part of the IDNA mapping: full-width ASCII forms, the ideographic full stops, common upper-case letters.
char32_t map_code_point(char32_t c) {
  if (c >= 'A' && c <= 'Z') return c + 32;
  // Shifts the full-width form onto ASCII and maps again, so that full-width "Ａ" first becomes "A"
  // and then "a".
  if (c >= 0xff01 && c <= 0xff5e) return map_code_point(c - 0xff01 + 0x21);
  if (c == 0x3002 || c == 0xff61) return '.';
  if ((c >= 0xc0 && c <= 0xde && c != 0xd7)) return c + 32;
  if (c >= 0x391 && c <= 0x3a9 && c != 0x3a2) return c + 32;
  if (c >= 0x410 && c <= 0x42f) return c + 32;
  if (c >= 0x400 && c <= 0x40f) return c + 80;
  if (c >= 0x100 && c <= 0x17f && c != 0x130 && c != 0x131 && c != 0x138 && c != 0x149 && c != 0x17f) {
    // In this block upper and lower case alternate, but which parity is upper case changes along
    // the way: U+0106 (even) maps to U+0107, while U+0141 (odd) maps to U+0142.
    bool even_upper = (c <= 0x137) || (c >= 0x14a && c <= 0x177);
    if (even_upper && c % 2 == 0) return c + 1;
    if (!even_upper && c != 0x178 && c % 2 == 1 && c >= 0x139 && c <= 0x148) return c + 1;
    if (c >= 0x179 && c <= 0x17e && c % 2 == 1) return c + 1;
    if (c == 0x178) return 0xff;
  }
  return c;
}

// Lower-cases and maps the whole domain first and splits it afterwards, because mapping can create
// dots: "a。b" has to become two labels. The result may still contain forbidden characters;
// parse_host checks for them afterwards.
std::optional<std::string> domain_to_ascii(std::string_view domain) {
  bool ascii = std::all_of(domain.begin(), domain.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  std::vector<char32_t> cps;
  if (ascii) {
    for (char c : domain) cps.push_back(static_cast<unsigned char>(lower(c)));
  } else {
    for (char32_t c : utf8_decode(domain)) {
      if (c == 0xad || c == 0x200b || c == 0x2060 || c == 0xfeff) continue;  // mapped to nothing
      cps.push_back(map_code_point(c));
    }
  }
  std::string out;
  std::size_t start = 0;
  // Runs one step past the end so that the last label is handled like those before a dot. Empty
  // labels are kept, so a trailing dot survives.
  for (std::size_t i = 0; i <= cps.size(); ++i) {
    if (i < cps.size() && cps[i] != '.') continue;
    std::vector<char32_t> label(cps.begin() + static_cast<std::ptrdiff_t>(start),
                                cps.begin() + static_cast<std::ptrdiff_t>(i));
    bool label_ascii = std::all_of(label.begin(), label.end(), [](char32_t c) { return c < 0x80; });
    if (label_ascii) {
      std::string l;
      for (char32_t c : label) l += static_cast<char>(c);
      // A label that already claims to be Punycode must decode to something, and to something not
      // purely ASCII; otherwise the host is refused. The decoded text serves only as this check:
      // the label itself is written unchanged.
      if (l.size() >= 4 && l.compare(0, 4, "xn--") == 0) {
        std::vector<char32_t> decoded;
        if (!punycode_decode(std::string_view(l).substr(4), decoded) || decoded.empty()) return std::nullopt;
        if (std::all_of(decoded.begin(), decoded.end(), [](char32_t c) { return c < 0x80; })) return std::nullopt;
      }
      out += l;
    } else {
      // U+FFFD is what utf8_decode puts in place of invalid bytes, so a host with broken UTF-8
      // fails here instead of being encoded as a different name.
      if (std::find(label.begin(), label.end(), 0xfffd) != label.end()) return std::nullopt;
      std::string encoded;
      if (!punycode_encode(label, encoded)) return std::nullopt;
      out += "xn--" + encoded;
    }
    if (i < cps.size()) out += '.';
    start = i + 1;
  }
  return out;
}

bool is_forbidden_host_code_point(unsigned char c) {
  return c == 0 || c == '\t' || c == '\n' || c == '\r' || c == ' ' || c == '#' || c == '/' || c == ':' || c == '<' ||
         c == '>' || c == '?' || c == '@' || c == '[' || c == '\\' || c == ']' || c == '^' || c == '|';
}
bool is_forbidden_domain_code_point(unsigned char c) {
  return is_forbidden_host_code_point(c) || (c <= 0x1f) || c == '%' || c == 0x7f;
}

// The IPv4 number parser: nullopt on failure; values are capped just above 2^32.
std::optional<std::uint64_t> parse_ipv4_number(std::string_view s) {
  if (s.empty()) return std::nullopt;
  int radix = 10;
  // The prefix picks the radix: "0x7f" is 127, "010" is 8. A lone "0" is too short for either
  // prefix and is read as decimal.
  if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    s.remove_prefix(2);
    radix = 16;
  } else if (s.size() >= 2 && s[0] == '0') {
    s.remove_prefix(1);
    radix = 8;
  }
  // Reached when nothing follows the prefix: "0x" counts as 0, whereas an empty part was refused
  // above.
  if (s.empty()) return 0;
  std::uint64_t v = 0;
  for (char ch : s) {
    int c = static_cast<unsigned char>(ch);
    int d;
    if (radix == 16 && is_hex(c))
      d = hex_value(c);
    else if (radix == 10 && is_digit(c))
      d = c - '0';
    else if (radix == 8 && c >= '0' && c <= '7')
      d = c - '0';
    else
      return std::nullopt;
    v = v * static_cast<std::uint64_t>(radix) + static_cast<std::uint64_t>(d);
    // The cap of 2^40 keeps long inputs from wrapping and still exceeds the largest limit in
    // parse_ipv4, 2^32, so a capped value is refused there as too big.
    if (v > (1ULL << 40)) v = 1ULL << 40;
  }
  return v;
}

// Always gives at least one part, so callers may use back() at once. "a." gives "a" and an empty
// part.
std::vector<std::string_view> split_dots(std::string_view s) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    std::size_t dot = s.find('.', start);
    parts.push_back(s.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return parts;
}

// Decides whether parse_host must treat the name as an IPv4 address. One trailing dot is ignored,
// so "1.2.3.4." counts too.
bool ends_in_a_number(std::string_view s) {
  auto parts = split_dots(s);
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  std::string_view last = parts.back();
  // Digits alone are enough, even where parse_ipv4_number fails: "a.09" counts as ending in a
  // number, so the host is then refused as a bad address instead of being kept as a name.
  if (!last.empty() && std::all_of(last.begin(), last.end(), [](char c) { return is_digit(c); })) return true;
  return parse_ipv4_number(last).has_value();
}

// Accepts one to four parts and writes the usual four. The last part fills all the bytes the
// others leave: "127.1" becomes 127.0.0.1.
std::optional<std::string> parse_ipv4(std::string_view s) {
  auto parts = split_dots(s);
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return std::nullopt;
  std::vector<std::uint64_t> numbers;
  for (auto p : parts) {
    auto n = parse_ipv4_number(p);
    if (!n) return std::nullopt;
    numbers.push_back(*n);
  }
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i)
    if (numbers[i] > 255) return std::nullopt;
  // The limit for the last part depends on how many parts there are: below 2^32 when it stands
  // alone, below 2^24 with two parts, below 256 with four.
  if (numbers.back() >= (1ULL << (8 * (5 - numbers.size())))) return std::nullopt;
  std::uint64_t v = numbers.back();
  // Earlier parts fill the address from the top byte down: with 127 and 1, v is 1 + (127 << 24).
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) v += numbers[i] << (8 * (3 - i));
  std::string out;
  for (int i = 3; i >= 0; --i) {
    out += std::to_string((v >> (8 * i)) & 255);
    if (i) out += '.';
  }
  return out;
}

// Takes the text between the brackets, fills eight 16-bit pieces and returns the shortened form
// with the brackets put back.
std::optional<std::string> parse_ipv6(std::string_view in) {
  std::array<std::uint16_t, 8> address{};
  int piece = 0;
  // The index of the piece after "::", or -1 while none has been seen. It also serves to refuse a
  // second "::".
  int compress = -1;
  std::size_t p = 0;
  auto c = [&](std::size_t i) -> int { return i < in.size() ? static_cast<unsigned char>(in[i]) : kEof; };
  if (c(p) == ':') {
    if (c(p + 1) != ':') return std::nullopt;
    p += 2;
    compress = ++piece;
  }
  while (c(p) != kEof) {
    // Eight pieces are already filled, so any further text is too much; this also keeps the index
    // inside the array.
    if (piece == 8) return std::nullopt;
    if (c(p) == ':') {
      if (compress != -1) return std::nullopt;
      ++p;
      compress = ++piece;
      continue;
    }
    int value = 0, length = 0;
    // Stops after four digits. A fifth one is neither '.', ':' nor the end, so it fails below.
    while (length < 4 && is_hex(c(p))) {
      value = value * 16 + hex_value(c(p));
      ++p;
      ++length;
    }
    if (c(p) == '.') {
      if (length == 0) return std::nullopt;
      // The digits just read as hexadecimal belong to a dotted IPv4 tail, so go back and read them
      // again as decimal.
      p -= static_cast<std::size_t>(length);
      // The tail takes two pieces, so it can start at piece 6 at the latest.
      if (piece > 6) return std::nullopt;
      int numbers_seen = 0;
      while (c(p) != kEof) {
        int ipv4 = -1;
        if (numbers_seen > 0) {
          if (c(p) == '.' && numbers_seen < 4)
            ++p;
          else
            return std::nullopt;
        }
        if (!is_digit(c(p))) return std::nullopt;
        // One decimal number of the tail, at most 255 and without leading zeros: once ipv4 is 0,
        // another digit fails.
        while (is_digit(c(p))) {
          int number = c(p) - '0';
          if (ipv4 == -1)
            ipv4 = number;
          else if (ipv4 == 0)
            return std::nullopt;
          else
            ipv4 = ipv4 * 10 + number;
          if (ipv4 > 255) return std::nullopt;
          ++p;
        }
        address[static_cast<std::size_t>(piece)] =
            static_cast<std::uint16_t>(address[static_cast<std::size_t>(piece)] * 0x100 + ipv4);
        ++numbers_seen;
        if (numbers_seen == 2 || numbers_seen == 4) ++piece;
      }
      if (numbers_seen != 4) return std::nullopt;
      // The inner loop ran to the end of the text and has already counted its pieces, so the
      // storing step below must be skipped.
      break;
    } else if (c(p) == ':') {
      ++p;
      // A single colon at the end has no piece after it and is refused; "1::" is accepted, as its
      // second colon is taken at the top of the loop.
      if (c(p) == kEof) return std::nullopt;
    } else if (c(p) != kEof) {
      return std::nullopt;
    }
    address[static_cast<std::size_t>(piece)] = static_cast<std::uint16_t>(value);
    ++piece;
  }
  if (compress != -1) {
    // Moves the pieces read after "::" to the end of the address and leaves zeros in the gap. For
    // "1::2", compress is 2 and piece 3, so one swap takes the 2 from index 2 to index 7.
    int swaps = piece - compress;
    piece = 7;
    while (piece != 0 && swaps > 0) {
      std::swap(address[static_cast<std::size_t>(piece)], address[static_cast<std::size_t>(compress + swaps - 1)]);
      --piece;
      --swaps;
    }
  } else if (piece != 8) {
    return std::nullopt;
  }
  // Serialise: the first longest run of two or more zero pieces becomes "::".
  int best = -1, best_len = 1;
  // best_len starts at 1 and must be exceeded, so a lone zero piece is not shortened, and of two
  // equally long runs the first is kept.
  for (int i = 0; i < 8;) {
    if (address[static_cast<std::size_t>(i)] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && address[static_cast<std::size_t>(j)] == 0) ++j;
    if (j - i > best_len) best = i, best_len = j - i;
    i = j;
  }
  std::string out = "[";
  bool ignore0 = false;
  for (int i = 0; i < 8; ++i) {
    if (ignore0 && address[static_cast<std::size_t>(i)] == 0) continue;
    ignore0 = false;
    if (i == best) {
      // Anywhere but at the start, the piece before has already written one of the two colons.
      out += i == 0 ? "::" : ":";
      ignore0 = true;
      continue;
    }
    char buf[8];
    std::snprintf(buf, sizeof buf, "%x", address[static_cast<std::size_t>(i)]);
    out += buf;
    if (i != 7) out += ':';
  }
  return out + "]";
}

// Turns the raw host text into its stored form, or gives nullopt when it is not a valid host.
// Brackets mean IPv6 for every scheme; after that, the two kinds of scheme differ.
std::optional<std::string> parse_host(std::string_view input, bool not_special) {
  if (!input.empty() && input[0] == '[') {
    if (input.back() != ']') return std::nullopt;
    return parse_ipv6(input.substr(1, input.size() - 2));
  }
  // Such a host is opaque: it is not lower-cased, percent-decoded or read as IPv4, and it may be
  // empty.
  if (not_special) {
    for (unsigned char c : input)
      if (is_forbidden_host_code_point(c)) return std::nullopt;
    return encode(input, in_c0_control);
  }
  std::string domain = percent_decode(input);
  auto ascii = domain_to_ascii(domain);
  if (!ascii || ascii->empty()) return std::nullopt;
  // Has to run after decoding and mapping, since both can produce delimiters: "%2F" and the
  // full-width slash each turn into "/", which would otherwise end up in the stored host.
  for (unsigned char c : *ascii)
    if (is_forbidden_domain_code_point(c)) return std::nullopt;
  if (ends_in_a_number(*ascii)) return parse_ipv4(*ascii);
  return ascii;
}

}  // namespace

// ---------------------------------------------------------------------------------------------- the parser

enum class State {
  // A state decides how the next byte is read. A plain parse starts here, while set_path and
  // set_query enter at PathStart and Query.
  SchemeStart,
  Scheme,
  NoScheme,
  SpecialRelativeOrAuthority,
  PathOrAuthority,
  Relative,
  RelativeSlash,
  SpecialAuthoritySlashes,
  SpecialAuthorityIgnoreSlashes,
  Authority,
  Host,
  Port,
  File,
  FileSlash,
  FileHost,
  PathStart,
  Path,
  OpaquePath,
  Query,
  Fragment,
};

// Holds no state of its own: run keeps its progress in local variables and writes straight into
// the Url it is given. After a false return that Url may be half filled, so callers parse into a
// local or a copy and drop it on failure.
struct UrlParser {
  // Runs the basic URL parser; with an override state, on an existing url (the setters).
  static bool run(std::string_view raw, const Url* base, Url& url, std::optional<State> override_state) {
    std::string input;
    if (!override_state) {
      std::size_t b = 0, e = raw.size();
      while (b < e && static_cast<unsigned char>(raw[b]) <= 0x20) ++b;
      while (e > b && static_cast<unsigned char>(raw[e - 1]) <= 0x20) --e;
      // Only a plain parse trims leading and trailing controls and spaces. A setter's text keeps
      // them, though tabs and line breaks are removed in both cases.
      raw = raw.substr(b, e - b);
    }
    for (char ch : raw)
      if (ch != '\t' && ch != '\n' && ch != '\r') input += ch;

    State state = override_state.value_or(State::SchemeStart);
    // Collects the text of the component being read. A state that finishes with it must clear it,
    // as the next state appends to whatever is left.
    std::string buffer;
    bool at_sign_seen = false, inside_brackets = false, password_token_seen = false;
    const bool has_override = override_state.has_value();
    // Signed, because a state may step back to -1 to have the first byte read again.
    std::ptrdiff_t p = 0;
    const auto n = static_cast<std::ptrdiff_t>(input.size());
    auto at = [&](std::ptrdiff_t i) -> int {
      return (i >= 0 && i < n) ? static_cast<unsigned char>(input[static_cast<std::size_t>(i)]) : kEof;
    };
    // The bytes after the current one, without it; empty at the end of input.
    auto remaining = [&]() -> std::string_view {
      return p + 1 < n ? std::string_view(input).substr(static_cast<std::size_t>(p + 1)) : std::string_view();
    };
    auto special = [&] { return is_special_scheme(url.scheme_); };

    // A state that does "--p" hands the same byte to the next state, because the loop adds 1
    // again. The end of input is passed on in the same way.
    for (;; ++p) {
      const int c = at(p);
      switch (state) {
        case State::SchemeStart:
          if (is_alpha(c)) {
            buffer += lower(static_cast<char>(c));
            state = State::Scheme;
          } else if (!has_override) {
            state = State::NoScheme;
            --p;
          } else {
            return false;
          }
          break;

        case State::Scheme:
          if (is_alpha(c) || is_digit(c) || c == '+' || c == '-' || c == '.') {
            buffer += lower(static_cast<char>(c));
          } else if (c == ':') {
            url.scheme_ = buffer;
            buffer.clear();
            if (url.scheme_ == "file") {
              state = State::File;
            } else if (special() && base && base->scheme_ == url.scheme_) {
              // With a base of the same special scheme the slashes may be missing: "http:a" is
              // then a relative reference, not a host named "a".
              state = State::SpecialRelativeOrAuthority;
            } else if (special()) {
              state = State::SpecialAuthoritySlashes;
            } else if (!remaining().empty() && remaining()[0] == '/') {
              state = State::PathOrAuthority;
              ++p;
            } else {
              // Nothing like "/" follows the scheme, as in "mailto:x". The path is then one
              // unsplit string, and path_ needs its single element now because OpaquePath appends
              // to path_[0].
              url.opaque_path_ = true;
              url.path_ = {""};
              state = State::OpaquePath;
            }
          } else if (!has_override) {
            buffer.clear();
            state = State::NoScheme;
            // What looked like a scheme was not one, so start again from the first byte; the loop
            // raises p to 0.
            p = -1;
          } else {
            return false;
          }
          break;

        case State::NoScheme:
          // Without a base a relative reference means nothing, and a base with an opaque path can
          // only be given a new fragment.
          if (!base || (base->opaque_path_ && c != '#')) return false;
          if (base->opaque_path_ && c == '#') {
            url.scheme_ = base->scheme_;
            url.path_ = base->path_;
            url.opaque_path_ = true;
            url.query_ = base->query_;
            url.fragment_ = "";
            state = State::Fragment;
          } else if (base->scheme_ != "file") {
            state = State::Relative;
            --p;
          } else {
            state = State::File;
            --p;
          }
          break;

        case State::SpecialRelativeOrAuthority:
          if (c == '/' && !remaining().empty() && remaining()[0] == '/') {
            state = State::SpecialAuthorityIgnoreSlashes;
            ++p;
          } else {
            state = State::Relative;
            --p;
          }
          break;

        case State::PathOrAuthority:
          if (c == '/') {
            state = State::Authority;
          } else {
            state = State::Path;
            --p;
          }
          break;

        // Only reached through checks that base is set, so it can be dereferenced here and in
        // RelativeSlash.
        case State::Relative:
          url.scheme_ = base->scheme_;
          if (c == '/') {
            state = State::RelativeSlash;
          } else if (special() && c == '\\') {
            state = State::RelativeSlash;
          } else {
            copy_authority(url, *base);
            // Starts from the base's path and query and drops what the reference replaces. An
            // empty reference keeps both; the base's fragment is not taken over.
            url.path_ = base->path_;
            url.query_ = base->query_;
            if (c == '?') {
              url.query_ = "";
              state = State::Query;
            } else if (c == '#') {
              url.fragment_ = "";
              state = State::Fragment;
            } else if (c != kEof) {
              url.query_.reset();
              // Removes the last segment of the base, which the reference replaces: "d" against
              // "/a/b/c" gives "/a/b/d".
              shorten_path(url);
              state = State::Path;
              --p;
            }
          }
          break;

        case State::RelativeSlash:
          if (special() && (c == '/' || c == '\\')) {
            state = State::SpecialAuthorityIgnoreSlashes;
          } else if (c == '/') {
            state = State::Authority;
          } else {
            copy_authority(url, *base);
            state = State::Path;
            --p;
          }
          break;

        case State::SpecialAuthoritySlashes:
          if (c == '/' && !remaining().empty() && remaining()[0] == '/') {
            state = State::SpecialAuthorityIgnoreSlashes;
            ++p;
          } else {
            state = State::SpecialAuthorityIgnoreSlashes;
            --p;
          }
          break;

        case State::SpecialAuthorityIgnoreSlashes:
          if (c != '/' && c != '\\') {
            state = State::Authority;
            --p;
          }
          break;

        case State::Authority:
          if (c == '@') {
            // An earlier '@' turned out to belong to the credentials, so it is put back in escaped
            // form: "a@b@host" has the user name "a%40b" and the host "host".
            if (at_sign_seen) buffer = "%40" + buffer;
            at_sign_seen = true;
            for (char ch : buffer) {
              // Only the first colon separates name and password. The flag lasts across several
              // '@', and later colons are escaped into the password.
              if (ch == ':' && !password_token_seen) {
                password_token_seen = true;
                continue;
              }
              encode_byte(password_token_seen ? url.password_ : url.username_, static_cast<unsigned char>(ch),
                          in_userinfo);
            }
            buffer.clear();
          } else if (c == kEof || c == '/' || c == '?' || c == '#' || (special() && c == '\\')) {
            if (at_sign_seen && buffer.empty()) return false;
            // The buffer turned out to be host and port, not credentials. Go back to the byte
            // before its start, so that the loop's step lands on its first byte and Host reads it
            // again.
            p -= static_cast<std::ptrdiff_t>(buffer.size()) + 1;
            buffer.clear();
            state = State::Host;
          } else {
            buffer += static_cast<char>(c);
          }
          break;

        case State::Host:
          // Inside brackets a colon is part of an IPv6 address, so only one outside them starts
          // the port.
          if (c == ':' && !inside_brackets) {
            if (buffer.empty()) return false;
            auto host = parse_host(buffer, !special());
            if (!host) return false;
            url.host_ = *host;
            buffer.clear();
            state = State::Port;
          } else if (c == kEof || c == '/' || c == '?' || c == '#' || (special() && c == '\\')) {
            --p;
            // Special schemes need a host. For other schemes an empty one is kept as an empty
            // string, which href still writes as "//".
            if (special() && buffer.empty()) return false;
            auto host = parse_host(buffer, !special());
            if (!host) return false;
            url.host_ = *host;
            buffer.clear();
            state = State::PathStart;
          } else {
            if (c == '[') inside_brackets = true;
            if (c == ']') inside_brackets = false;
            buffer += static_cast<char>(c);
          }
          break;

        case State::Port:
          if (is_digit(c)) {
            buffer += static_cast<char>(c);
          } else if (c == kEof || c == '/' || c == '?' || c == '#' || (special() && c == '\\') || has_override) {
            if (!buffer.empty()) {
              std::uint32_t port = 0;
              for (char d : buffer) {
                port = port * 10 + static_cast<std::uint32_t>(d - '0');
                // Tested after each digit, so a long row of digits fails before port can overflow.
                if (port > 65535) return false;
              }
              if (static_cast<int>(port) == default_port(url.scheme_))
                url.port_.reset();
              else
                url.port_ = static_cast<std::uint16_t>(port);
              buffer.clear();
            }
            state = State::PathStart;
            --p;
          } else {
            return false;
          }
          break;

        case State::File:
          url.scheme_ = "file";
          url.host_ = "";
          if (c == '/' || c == '\\') {
            state = State::FileSlash;
          } else if (base && base->scheme_ == "file") {
            url.host_ = base->host_;
            url.path_ = base->path_;
            url.query_ = base->query_;
            if (c == '?') {
              url.query_ = "";
              state = State::Query;
            } else if (c == '#') {
              url.fragment_ = "";
              state = State::Fragment;
            } else if (c != kEof) {
              url.query_.reset();
              // A reference that brings its own drive letter replaces the whole path of the base;
              // otherwise only the last segment goes.
              if (!starts_with_windows_drive_letter(std::string_view(input).substr(static_cast<std::size_t>(p))))
                shorten_path(url);
              else
                url.path_.clear();
              state = State::Path;
              --p;
            }
          } else {
            state = State::Path;
            --p;
          }
          break;

        case State::FileSlash:
          if (c == '/' || c == '\\') {
            state = State::FileHost;
          } else {
            if (base && base->scheme_ == "file") {
              url.host_ = base->host_;
              // "/x" against a base on drive C: stays on that drive, so the base's first segment
              // is kept unless the reference names a drive itself.
              if (!starts_with_windows_drive_letter(std::string_view(input).substr(static_cast<std::size_t>(p))) &&
                  !base->path_.empty() && is_normalized_windows_drive_letter(base->path_[0]))
                url.path_.push_back(base->path_[0]);
            }
            state = State::Path;
            --p;
          }
          break;

        case State::FileHost:
          if (c == kEof || c == '/' || c == '\\' || c == '?' || c == '#') {
            --p;
            if (!has_override && is_windows_drive_letter(buffer)) {
              state = State::Path;
            } else if (buffer.empty()) {
              url.host_ = "";
              state = State::PathStart;
            } else {
              auto host = parse_host(buffer, !special());
              if (!host) return false;
              // "localhost" means the local machine, so it is stored as the empty host and both
              // spellings give the same URL.
              if (*host == "localhost") host = "";
              url.host_ = *host;
              buffer.clear();
              state = State::PathStart;
            }
          } else {
            buffer += static_cast<char>(c);
          }
          break;

        case State::PathStart:
          if (special()) {
            state = State::Path;
            if (c != '/' && c != '\\') --p;
          } else if (!has_override && c == '?') {
            url.query_ = "";
            state = State::Query;
          } else if (!has_override && c == '#') {
            url.fragment_ = "";
            state = State::Fragment;
          } else if (c != kEof) {
            state = State::Path;
            if (c != '/') --p;
          } else if (has_override && !url.host_) {
            url.path_.push_back("");
          }
          break;

        case State::Path:
          if (c == kEof || c == '/' || (special() && c == '\\') || (!has_override && (c == '?' || c == '#'))) {
            const bool slash = c == '/' || (special() && c == '\\');
            if (is_double_dot(buffer)) {
              shorten_path(url);
              // A dot segment at the end leaves a trailing slash: "/a/b/.." first shrinks to "a",
              // then the empty segment makes it "/a/". When a slash follows, the next segment does
              // this job.
              if (!slash) url.path_.push_back("");
            } else if (is_single_dot(buffer) && !slash) {
              url.path_.push_back("");
            } else if (!is_single_dot(buffer)) {
              // Stores "C|" as "C:". Later checks such as the one in shorten_path recognise only
              // the form with the colon.
              if (url.scheme_ == "file" && url.path_.empty() && is_windows_drive_letter(buffer)) buffer[1] = ':';
              url.path_.push_back(buffer);
            }
            buffer.clear();
            if (c == '?') {
              url.query_ = "";
              state = State::Query;
            }
            if (c == '#') {
              url.fragment_ = "";
              state = State::Fragment;
            }
          } else {
            // Encoding happens before the dot test, but '%' is left alone, so a segment "%2e%2e"
            // still reaches is_double_dot unchanged. With an override, '?' and '#' also come here
            // and are escaped.
            encode_byte(buffer, static_cast<unsigned char>(c), in_path);
          }
          break;

        case State::OpaquePath:
          if (c == '?') {
            url.query_ = "";
            state = State::Query;
          } else if (c == '#') {
            url.fragment_ = "";
            state = State::Fragment;
          } else if (c != kEof) {
            encode_byte(url.path_[0], static_cast<unsigned char>(c), in_c0_control);
          }
          break;

        case State::Query:
          // query_ must hold a value before this state is entered, as the line below dereferences
          // it; the states that lead here and set_query first store an empty string. With an
          // override, '#' does not end the query but is escaped.
          if ((!has_override && c == '#') || c == kEof) {
            *url.query_ += encode(buffer, special() ? in_special_query : in_query);
            buffer.clear();
            if (c == '#') {
              url.fragment_ = "";
              state = State::Fragment;
            }
          } else {
            buffer += static_cast<char>(c);
          }
          break;

        case State::Fragment:
          // fragment_ has to be set beforehand, as with the query. Nothing ends a fragment but the
          // end of input, so a further '#' is kept as it is.
          if (c != kEof) encode_byte(*url.fragment_, static_cast<unsigned char>(c), in_fragment);
          break;
      }
      // Stop once a state has consumed the end of input. A state that stepped back has made p
      // smaller than n, so the next state still sees the end.
      if (p >= n) break;
    }
    return true;
  }

  // Username, password, host and port of `from`.
  static void copy_authority(Url& url, const Url& from) {
    url.username_ = from.username_;
    url.password_ = from.password_;
    url.host_ = from.host_;
    url.port_ = from.port_;
  }

  static void shorten_path(Url& url) {
    if (url.scheme_ == "file" && url.path_.size() == 1 && is_normalized_windows_drive_letter(url.path_[0])) return;
    if (!url.path_.empty()) url.path_.pop_back();
  }
};

std::optional<Url> Url::parse(std::string_view input) {
  Url url;
  if (!UrlParser::run(input, nullptr, url, std::nullopt)) return std::nullopt;
  return url;
}

std::optional<Url> Url::parse(std::string_view input, const Url& base) {
  Url url;
  if (!UrlParser::run(input, &base, url, std::nullopt)) return std::nullopt;
  return url;
}

bool Url::is_special() const { return is_special_scheme(scheme_); }

// Gives 0 when no port is stored and the scheme has no default one.
std::uint16_t Url::port_or_default() const {
  if (port_) return *port_;
  int d = default_port(scheme_);
  return d < 0 ? 0 : static_cast<std::uint16_t>(d);
}

std::string Url::path() const {
  if (opaque_path_) return path_.empty() ? std::string() : path_[0];
  std::string out;
  for (const auto& s : path_) out += "/" + s;
  return out;
}

std::string Url::href() const {
  std::string out = scheme_ + ":";
  if (host_) {
    out += "//";
    if (!username_.empty() || !password_.empty()) {
      out += username_;
      if (!password_.empty()) out += ":" + password_;
      out += "@";
    }
    out += *host_;
    if (port_) out += ":" + std::to_string(*port_);
  } else if (!opaque_path_ && path_.size() > 1 && path_[0].empty()) {
    // Without a host, a path starting with an empty segment would print as "//a" and be read back
    // as a host. The "/." in front prevents this and vanishes when parsed again.
    out += "/.";
  }
  out += path();
  if (query_) out += "?" + *query_;
  if (fragment_) out += "#" + *fragment_;
  return out;
}

// Runs the parser from PathStart on a copy, so '?' and '#' in the text become part of the path,
// escaped. A URL with an opaque path is left alone.
void Url::set_path(std::string_view path) {
  if (opaque_path_) return;
  // Emptied before copying, because the Path state only appends segments to what is there.
  path_.clear();
  Url copy = *this;
  if (UrlParser::run(path, nullptr, copy, State::PathStart)) *this = std::move(copy);
}

// With neither query nor fragment left, an opaque path loses its trailing spaces (they would not survive a parse).
void Url::strip_trailing_spaces_from_opaque_path() {
  if (!opaque_path_ || fragment_ || query_ || path_.empty()) return;
  while (!path_[0].empty() && path_[0].back() == ' ') path_[0].pop_back();
}

// An empty text removes the query, while "?" alone sets an empty one, which href shows as a final
// "?". One leading '?' is dropped.
void Url::set_query(std::string_view query) {
  if (query.empty()) {
    query_.reset();
    strip_trailing_spaces_from_opaque_path();
    return;
  }
  if (query[0] == '?') query.remove_prefix(1);
  // The Query state appends to this string, so it must exist and be empty before the parser runs.
  query_ = "";
  Url copy = *this;
  if (UrlParser::run(query, nullptr, copy, State::Query)) *this = std::move(copy);
}

std::vector<QueryPair> Url::query_pairs() const {
  if (!query_) return {};
  return form_urldecode(*query_);
}

// Stores the text without the parser: form_urlencode_pairs writes nothing that the Query state
// would escape. An empty list removes the query.
void Url::set_query_pairs(const std::vector<QueryPair>& pairs) {
  std::string q = form_urlencode_pairs(pairs);
  if (q.empty()) {
    query_.reset();
    strip_trailing_spaces_from_opaque_path();
  } else
    query_ = std::move(q);
}

std::string form_urlencode(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (unsigned char c : bytes) {
    if (is_alpha(c) || is_digit(c) || c == '*' || c == '-' || c == '.' || c == '_') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      append_escaped(out, c);
    }
  }
  return out;
}

std::string form_urlencode_pairs(const std::vector<QueryPair>& pairs) {
  std::string out;
  for (const auto& [k, v] : pairs) {
    // Every pair writes at least "=", so out is empty only before the first one, and even a pair
    // of empty strings gets its separator.
    if (!out.empty()) out += '&';
    out += form_urlencode(k);
    out += '=';
    out += form_urlencode(v);
  }
  return out;
}

// Empty pieces between '&' are skipped, and a piece without '=' is a name with an empty value:
// "a=1&&b" gives ("a", "1") and ("b", "").
std::vector<QueryPair> form_urldecode(std::string_view text) {
  std::vector<QueryPair> out;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t amp = text.find('&', start);
    if (amp == std::string_view::npos) amp = text.size();
    std::string_view seq = text.substr(start, amp - start);
    if (!seq.empty()) {
      std::size_t eq = seq.find('=');
      std::string name(seq.substr(0, eq));
      std::string value(eq == std::string_view::npos ? std::string_view() : seq.substr(eq + 1));
      // Plus signs become spaces before percent-decoding; in the other order an escaped plus,
      // "%2B", would also end up as a space.
      std::replace(name.begin(), name.end(), '+', ' ');
      std::replace(value.begin(), value.end(), '+', ' ');
      out.emplace_back(utf8_lossy(percent_decode(name)), utf8_lossy(percent_decode(value)));
    }
    start = amp + 1;
  }
  return out;
}

// Replaces "%" and two hexadecimal digits by the byte they name and keeps any other '%' as text,
// so "100%" is unchanged. The result is raw bytes and may be invalid UTF-8, which callers have to
// deal with.
std::string percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c == '%' && i + 2 < text.size() && is_hex(static_cast<unsigned char>(text[i + 1])) &&
        is_hex(static_cast<unsigned char>(text[i + 2]))) {
      out += static_cast<char>(hex_value(static_cast<unsigned char>(text[i + 1])) * 16 +
                               hex_value(static_cast<unsigned char>(text[i + 2])));
      i += 2;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

// A request target such as "/a?k=v" is not a full URL, so a fixed scheme and host are put in front
// to let the parser split it. The host in the result carries no meaning.
std::optional<Url> parse_target(std::string_view target) { return Url::parse("http://x" + std::string(target)); }

// Returns the first match when a key is repeated. A key present without a value gives an empty
// string, not nullopt.
std::optional<std::string> query_value(const std::optional<Url>& url, std::string_view key) {
  if (!url) return std::nullopt;
  for (auto& [k, v] : url->query_pairs())
    if (k == key) return v;
  return std::nullopt;
}

std::optional<std::string> target_query_param(std::string_view target, std::string_view key) {
  return query_value(parse_target(target), key);
}

std::optional<Url> http_url(const std::optional<std::string>& value) {
  if (!value || !(value->starts_with("http://") || value->starts_with("https://"))) return std::nullopt;
  return Url::parse(*value);
}

// Reads a URL carried inside a query parameter. A missing parameter, another scheme and a parse
// failure all come back as nullopt, so the caller cannot tell them apart.
std::optional<Url> target_http_url(std::string_view target, std::string_view key) {
  return http_url(target_query_param(target, key));
}

}  // namespace net
