// The application context: identity, build and bundle settings, access control, default window icon and the
// embedded asset set. Everything here is fixed when the program is built.
#pragma once

#include "shell/shell.h"

namespace app {

// The application identifier (a setting: HV_APP_IDENTIFIER at configure time).
extern const char* const APP_IDENTIFIER;

// Builds the context over the given asset set (which must outlive it).
shell::Context build_context(const shell::AssetSet& assets);

// The default window icon: 32 x 32 pixels, 8-bit RGBA.
shell::Icon window_icon();

}  // namespace app
