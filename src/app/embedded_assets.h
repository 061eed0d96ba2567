// The embedded asset set: the built web interface, generated into the program at build time (hv_embed_assets).
#pragma once

#include "shell/shell.h"

namespace app {
// Twelve files when the whole web interface is built; empty in builds without it (HV_WITH_DESKTOP=OFF).
extern const shell::AssetSet EMBEDDED_ASSETS;
}  // namespace app
