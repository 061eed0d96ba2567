// The in-process converter's route, "/remux/<route_token>" when VELVETCAST_CONVERT is set: converts a provider's
// Matroska or MP4 film to fragmented MP4 in process, in pieces when asked, continuing a parked converter.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "base/context.h"
#include "net/http.h"

namespace convert {

// "/remux/<token>?url=<film>&t=<start>&a=<audio>&s=<subtitle>&snd=<formats>&d=<length>&next=<session>".
void serve_convert(const base::HelperContext& context, net::RequestPtr request);

// The `snd` mask: bit 1 aac, 2 ac3, 4 eac3, 8 mp3, 16 flac; absent gives 31.
std::uint8_t sound_mask(const std::optional<std::string>& text);

}  // namespace convert
