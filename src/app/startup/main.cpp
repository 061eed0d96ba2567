// The process entry of harborview.
#include <csignal>

#include "app/startup/startup.h"

int main() {
  // A write to a socket or pipe whose reader has gone fails with an error instead of ending the process.
  std::signal(SIGPIPE, SIG_IGN);
  return app::bin_main();
}
