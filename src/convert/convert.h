// The in-process converter's route, "/remux/<route_token>" when VELVETCAST_CONVERT is set.
#pragma once

#include "base/context.h"
#include "net/http.h"

namespace convert {

// Not built yet: answers 501 "Not implemented yet".
void serve_convert(const base::HelperContext& context, net::RequestPtr request);

}  // namespace convert
