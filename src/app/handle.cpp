/*
 * Connects the shell's asset resolver and URL opener to the helper server; without an asset set a
 * file counts as missing, and without an opener nothing happens.
 */
#include "app/handle.h"

#include "app/context.h"
#include "app/embedded_assets.h"

namespace app {

std::optional<shell::Asset> Handle::get_asset(std::string_view path) const {
  if (!context || !context->assets) return std::nullopt;
  return shell::AssetResolver(context->assets).get(path);
}

void Handle::open_url(const std::string& url) const {
  if (opener) opener->open_url(url);
}

base::AssetLookup asset_lookup(std::shared_ptr<const Handle> handle) {
  // The lambda shares ownership, so the handle lives as long as the lookup; it is dereferenced
  // unchecked and must not be null.
  return [handle = std::move(handle)](std::string_view path) -> std::optional<base::PageAsset> {
    auto asset = handle->get_asset(path);
    if (!asset) return std::nullopt;
    return base::PageAsset{std::move(asset->bytes), std::move(asset->mime_type)};
  };
}

std::shared_ptr<Handle> headless_handle() {
  auto h = std::make_shared<Handle>();
  h->context = std::make_shared<const shell::Context>(build_context(EMBEDDED_ASSETS));
  h->opener = std::make_shared<const shell::UrlOpener>();
  return h;
}

}  // namespace app
