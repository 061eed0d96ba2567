#include "convert/convert.h"

namespace convert {

void serve_convert(const base::HelperContext&, net::RequestPtr request) {
  base::respond_text(std::move(request), 501, "Not implemented yet");
}

}  // namespace convert
