/*
 * Fills the shell's context with fixed identity and bundle values, adding the icon from
 * window_icon() and the caller's asset set.
 */
#include "app/context.h"

#ifndef HV_APP_IDENTIFIER
// Applies only when the compiler was given no identifier, so a build setting wins without an edit
// here.
#define HV_APP_IDENTIFIER "com.harborview.gtk"
#endif

namespace app {

const char* const APP_IDENTIFIER = HV_APP_IDENTIFIER;

shell::Context build_context(const shell::AssetSet& assets) {
  shell::Context c;
  c.product_name = "Harborview";
  c.version = "0.1.0";
  c.package_version = shell::Version{0, 1, 0};
  c.authors = "";
  c.description = "Harborview for Mac, iPhone and Android";
  c.crate_name = "velvetcast";
  c.identifier = APP_IDENTIFIER;
  c.frontend_dist = "../../glade-player/dist";
  c.dev_url = std::nullopt;
  c.security_csp = std::nullopt;
  c.bundle_icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png", "icons/icon.icns",
                    "icons/icon.png"};
  c.external_binaries = {"binaries/ffmpeg"};
  c.capabilities = {};  // the page is granted no command of the shell or of the URL opener
  c.default_window_icon = window_icon();
  // Keeps the address alone; a temporary set would leave it dangling.
  c.assets = &assets;
  return c;
}

}  // namespace app
