// The EBML layer of the Matroska demuxer: element headers read from the byte reader, the walk over the child
// elements of a body held in memory, and the value rules of unsigned and float elements.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "base/result.h"
#include "media/reader.h"

namespace mkv {

// An element header: the id keeps its length-marker bits; size none means unknown.
struct ElementHeader {
  std::uint32_t id = 0;
  std::optional<std::uint64_t> size;
};
base::Result<ElementHeader> read_vint(media::Reader& reader);

// Walk over the child elements of a body held in memory. Stops silently at the first malformed child.
class ChildWalk {
 public:
  struct Child {
    std::uint32_t id;
    std::span<const std::uint8_t> body;
  };
  explicit ChildWalk(std::span<const std::uint8_t> body) : rest_(body) {}
  std::optional<Child> next();

 private:
  std::span<const std::uint8_t> rest_;
};

// Value rules for a child's body.
std::uint64_t read_uint(std::span<const std::uint8_t> body);
double read_float(std::span<const std::uint8_t> body);

}  // namespace mkv
