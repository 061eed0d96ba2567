// The program's start-up: the configuration thread, the shell's application with its setup hook, the main window
// and the run-event callback.
#pragma once

#include <optional>
#include <string>

#include "shell/shell.h"
#include "shell/window.h"

namespace app {

// Builds and runs the application; never returns.
[[noreturn]] void run();
int bin_main();

// The setup hook: starts the helper server and opens the window "main" on it. nullopt on success, else the error.
std::optional<std::string> setup_app(shell::Application& application);

void on_run_event(shell::Application& application, shell::RunEvent event);

// The body of the configuration thread.
shell::Context context_thread();

}  // namespace app
