// UTF-8 checks and lossy decoding, as browsers and the page routes need them.
#pragma once

#include <string>
#include <string_view>

namespace shell {

// Whether the bytes are valid UTF-8.
bool valid_utf8(std::string_view bytes);

// The bytes with every maximal ill-formed subsequence replaced by U+FFFD (the WHATWG decoder's and the Unicode
// standard's recommended practice).
std::string utf8_lossy(std::string_view bytes);

}  // namespace shell
