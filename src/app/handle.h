// The application handle: what the helper server and the window's navigation policy reach through the
// application. Cloned freely (shared by pointer).
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "shell/shell.h"

namespace app {

struct Handle {
  // The application context (identity, asset set); never null.
  std::shared_ptr<const shell::Context> context;
  // The URL opener; null when the application was built without it (then nothing is opened).
  std::shared_ptr<const shell::UrlOpener> opener;

  // The asset resolver over the context's asset set.
  std::optional<shell::Asset> get_asset(std::string_view path) const;
  void open_url(const std::string& url) const;
};

// The helper server's asset lookup over the handle's asset resolver.
base::AssetLookup asset_lookup(std::shared_ptr<const Handle> handle);

// A handle over the embedded asset set with the URL opener: what helper-host and the tests use in place of the
// window's application.
std::shared_ptr<Handle> headless_handle();

}  // namespace app
