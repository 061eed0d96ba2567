// The in-process converter's route, "/remux/<route_token>" when VELVETCAST_CONVERT is set: converts a provider's
// Matroska or MP4 film to fragmented MP4 in process, in pieces when asked, continuing a parked converter.
#pragma once

#include "base/context.h"
#include "net/http.h"

namespace convert {

// "/remux/<token>?url=<film>&t=<start>&a=<audio>&s=<subtitle>&snd=<formats>&d=<length>&next=<session>".
void serve_convert(const base::HelperContext& context, net::RequestPtr request);

}  // namespace convert
