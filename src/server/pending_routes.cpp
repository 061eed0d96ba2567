// Routes whose real handlers are not in the tree yet answer 501. Each owner deletes its stub here when the real
// handler lands in its module.
#include "server/routes.h"

namespace {
void not_yet(net::RequestPtr request) { server::respond_text(std::move(request), 501, "Not implemented yet"); }
}  // namespace

namespace server {
}  // namespace server

namespace convert {
void serve_convert(net::RequestPtr request, const std::string&) { not_yet(std::move(request)); }
}  // namespace convert
