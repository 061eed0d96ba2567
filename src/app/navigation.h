// The main window's navigation policy: the window stays on the helper; web addresses elsewhere open in the
// system's browser; everything else is refused silently.
#pragma once

#include <cstdint>
#include <memory>

#include "app/handle.h"
#include "net/url.h"

namespace app {

struct NavigationPolicy {
  std::shared_ptr<Handle> app;  // reaches the URL opener
  std::uint16_t port = 0;       // the helper's port
};

// True lets the webview load the address; false stops it (after handing an http(s) address to the URL opener).
bool allow_navigation(const NavigationPolicy& policy, const net::Url& url);

}  // namespace app
