/*
 * Makes headers, text replies and hex strings for the handlers; header() relies on
 * header_if_valid() for the test and turns its nullopt into an exception.
 */
#include "base/context.h"

#include <stdexcept>

namespace base {

namespace {
bool printable(unsigned char c) { return c >= 0x20 && c < 0x7f; }
}  // namespace

std::optional<net::Header> header_if_valid(std::string_view name, std::string_view value) {
  // An empty name fails but an empty value passes. Carriage return and line feed lie below 0x20,
  // so neither can start another header line.
  bool ok = !name.empty();
  for (unsigned char c : name) ok = ok && printable(c) && c != ' ' && c != ':';
  for (unsigned char c : value) ok = ok && printable(c);
  if (!ok) return std::nullopt;
  return net::Header{std::string(name), std::string(value)};
}

net::Header header(std::string_view name, std::string_view value) {
  auto h = header_if_valid(name, value);
  if (!h) throw std::logic_error("valid header");
  return std::move(*h);
}

void respond_text(net::RequestPtr request, int status, std::string_view text) {
  if (request) request->respond_text(status, text);
}

std::string hex_string(std::span<const std::uint8_t> bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (std::uint8_t b : bytes) {
    // High half first: 0x4f gives "4f", and 0x0a keeps its zero as "0a".
    out.push_back(digits[b >> 4]);
    out.push_back(digits[b & 15]);
  }
  return out;
}

}  // namespace base
