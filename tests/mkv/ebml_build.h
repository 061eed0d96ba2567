// Byte-by-byte Matroska building for the tests: elements with chosen size encodings.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <string>
#include <vector>

#include "support/bytes.h"

namespace ebml {

using hvtest::Bytes;
using hvtest::cat;

// The id is expected with its length marker bits already in it, so only leading zero bytes are
// dropped: 0x4286 gives 42 86. Zero bytes after the first written one are kept.
inline Bytes id_bytes(std::uint32_t id) {
  Bytes out;
  bool started = false;
  for (int s = 24; s >= 0; s -= 8) {
    auto b = static_cast<std::uint8_t>(id >> s);
    if (b || started) {
      out.push_back(b);
      started = true;
    }
  }
  return out;
}

// Size as a variable-length integer of the smallest length (or of the given length).
inline Bytes size_bytes(std::uint64_t v, int len = 0) {
  // All value bits set would mean an unknown size, so that value moves to the next length: 126
  // fits one byte as FE, while 127 becomes 40 7F.
  if (len == 0) {
    len = 1;
    while (len < 8 && v >= (std::uint64_t{1} << (7 * len)) - 1) ++len;
  }
  Bytes out(len);
  for (int i = len - 1; i >= 0; --i) {
    out[i] = static_cast<std::uint8_t>(v);
    v >>= 8;
  }
  // The marker bit gives the length: 0x80 for one byte, 0x40 for two, 0x01 for eight. A given
  // length must leave this bit and those above it free of the value.
  out[0] |= static_cast<std::uint8_t>(0x80 >> (len - 1));
  return out;
}

inline const Bytes kUnknown = {0x01, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};

inline Bytes el(std::uint32_t id, const Bytes& body) { return cat({id_bytes(id), size_bytes(body.size()), body}); }
// Writes only the header; the caller appends the children after it.
inline Bytes el_unknown(std::uint32_t id) { return cat({id_bytes(id), kUnknown}); }
inline Bytes uint_el(std::uint32_t id, std::uint64_t v) {
  Bytes b;
  // Runs at least once, so 0 is written as one zero byte and not as an empty body.
  do {
    b.insert(b.begin(), static_cast<std::uint8_t>(v));
    v >>= 8;
  } while (v);
  return el(id, b);
}
inline Bytes uint8_el(std::uint32_t id, std::uint64_t v) {  // always 8 bytes, so positions can be patched
  Bytes b(8);
  for (int i = 7; i >= 0; --i) {
    b[i] = static_cast<std::uint8_t>(v);
    v >>= 8;
  }
  return el(id, b);
}
inline Bytes float_el(std::uint32_t id, double v) {
  auto u = std::bit_cast<std::uint64_t>(v);
  Bytes b(8);
  for (int i = 7; i >= 0; --i) {
    b[i] = static_cast<std::uint8_t>(u);
    u >>= 8;
  }
  return el(id, b);
}
inline Bytes str_el(std::uint32_t id, const std::string& s) { return el(id, Bytes(s.begin(), s.end())); }

// A block body: track number, relative time, flags, payload.
inline Bytes block(std::uint64_t track, std::int16_t rel, std::uint8_t flags, const Bytes& payload) {
  // Going through the unsigned type keeps the two's complement bits: -2 is written as FF FE.
  auto r = static_cast<std::uint16_t>(rel);
  return cat({size_bytes(track), {static_cast<std::uint8_t>(r >> 8), static_cast<std::uint8_t>(r), flags}, payload});
}

inline Bytes filled(std::size_t n, std::uint8_t v) { return Bytes(n, v); }

}  // namespace ebml
