/*
 * Decodes EBML element headers and simple values. read_vint takes a header from a Reader, while
 * ChildWalk steps through the children of a body already in memory; in both, the leading zero bits
 * of the first byte give a field's length.
 */
#include "mkv/ebml.h"

#include <algorithm>
#include <bit>

namespace mkv {

namespace {

// 1 plus the number of leading zero bits of a non-zero byte.
int vint_length(std::uint8_t b) { return std::countl_zero(b) + 1; }

}  // namespace

// Reads a whole header, ID and then size. The ID keeps its length marker: 0x1A has three leading
// zeros, so four bytes 1A 45 DF A3 give 0x1A45DFA3.
base::Result<ElementHeader> read_vint(media::Reader& reader) {
  auto b = reader.read_byte();
  if (!b) return b.error();
  if (*b < 0x10) return base::invalid_data("bad element id");
  ElementHeader h;
  std::uint32_t id = *b;
  for (int i = 1; i < vint_length(*b); ++i) {
    auto nb = reader.read_byte();
    if (!nb) return nb.error();
    id = (id << 8) | *nb;
  }
  h.id = id;
  auto s = reader.read_byte();
  if (!s) return s.error();
  if (*s == 0) return base::invalid_data("bad element size");
  int n = vint_length(*s);
  // The size drops its marker bit: 40 02 has length 2 and gives 2.
  std::uint64_t value = *s & (0xFFu >> n);
  for (int i = 1; i < n; ++i) {
    auto nb = reader.read_byte();
    if (!nb) return nb.error();
    value = (value << 8) | *nb;
  }
  std::uint64_t all_ones = (std::uint64_t{1} << (7 * n)) - 1;
  // All value bits set means an unknown size, so h.size stays empty; a single FF is such a case.
  if (value != all_ones) h.size = value;
  return h;
}

std::optional<ChildWalk::Child> ChildWalk::next() {
  const std::size_t r = rest_.size();
  if (r == 0 || rest_[0] == 0) return std::nullopt;
  std::size_t idlen = vint_length(rest_[0]);
  if (idlen >= r) return std::nullopt;
  std::uint32_t id = 0;
  for (std::size_t i = 0; i < idlen; ++i) id = (id << 8) | rest_[i];
  std::uint8_t s = rest_[idlen];
  if (s == 0) return std::nullopt;
  std::size_t n = vint_length(s);
  if (idlen + n > r) return std::nullopt;
  std::uint64_t size = s & (0xFFu >> n);
  for (std::size_t i = 1; i < n; ++i) size = (size << 8) | rest_[idlen + i];
  std::uint64_t h = idlen + n;
  if (size > UINT64_MAX - h) return std::nullopt;
  // A child claiming more than is left is cut to fit and ends the walk: EC 85 with four bytes
  // after it yields those four.
  std::uint64_t end = std::min<std::uint64_t>(h + size, r);
  Child c{id, rest_.subspan(h, end - h)};
  rest_ = rest_.subspan(end);
  return c;
}

std::uint64_t read_uint(std::span<const std::uint8_t> body) {
  std::uint64_t v = 0;
  // Big-endian, so 01 F4 gives 500. An empty body gives 0, and bytes after the eighth are ignored.
  for (std::size_t i = 0; i < body.size() && i < 8; ++i) v = (v << 8) | body[i];
  return v;
}

double read_float(std::span<const std::uint8_t> body) {
  if (body.size() == 8) return std::bit_cast<double>(read_uint(body));
  if (body.size() == 4) return static_cast<double>(std::bit_cast<float>(static_cast<std::uint32_t>(read_uint(body))));
  return 0.0;
}

}  // namespace mkv
