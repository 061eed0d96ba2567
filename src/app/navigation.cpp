/*
 * Compares host and port first, so the helper's own http address never reaches the opener below.
 */
#include "app/navigation.h"

namespace app {

bool allow_navigation(const NavigationPolicy& policy, const net::Url& url) {
  // With policy port 5000, http on port 5001 falls through to the opener.
  if (url.host() && *url.host() == "127.0.0.1" && url.port() && *url.port() == policy.port) return true;
  std::string href = url.href();
  if (href == "about:blank") return true;
  if (url.scheme() == "http" || url.scheme() == "https") {
    if (policy.app) policy.app->open_url(href);
    return false;
  }
  return false;
}

}  // namespace app
