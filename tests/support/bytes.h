// Test support: byte strings built from parts, for files made byte by byte in test code.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <vector>

namespace hvtest {

using Bytes = std::vector<std::uint8_t>;

// The parts one after the other.
inline Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

}  // namespace hvtest
