/*
 * Takes the program from process entry to the shell's event loop. run() registers the setup hook,
 * has the context built on a second thread, builds the application from it and hands over control.
 * setup_app() ties server and window together: one shared handle serves the helper's assets and
 * the navigation policy, and the helper's port goes into the window's address.
 */
#include "app/startup/startup.h"

#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>

#include "app/context.h"
#include "app/embedded_assets.h"
#include "app/handle.h"
#include "app/navigation.h"
#include "net/url.h"
#include "server/server.h"

namespace app {

namespace {

struct ContextJob {
  std::unique_ptr<shell::Context> result;
  bool panicked = false;
};

void* context_thread_main(void* arg) {
  auto* job = static_cast<ContextJob*>(arg);
  // An exception leaving a thread's start function would end the process through std::terminate,
  // so it becomes a flag that the waiting side reads after the join.
  try {
    job->result = std::make_unique<shell::Context>(context_thread());
  } catch (...) {
    job->panicked = true;
  }
  return nullptr;
}

// Builds the configuration on a thread of its own with an 8 MiB stack, and waits for it.
shell::Context build_context_on_thread() {
  // Lives on this stack although the other thread writes it; the join below keeps it alive long
  // enough and makes the result visible here.
  ContextJob job;
  pthread_attr_t attr;
  pthread_t thread;
  if (pthread_attr_init(&attr) != 0 || pthread_attr_setstacksize(&attr, 8 * 1024 * 1024) != 0 ||
      pthread_create(&thread, &attr, context_thread_main, &job) != 0) {
    std::fprintf(stderr, "unable to create thread with 8MiB stack\n");
    std::exit(1);
  }
  pthread_attr_destroy(&attr);
  pthread_setname_np(thread, "gen-app-context");
  pthread_join(thread, nullptr);
  if (job.panicked || !job.result) {
    std::fprintf(stderr, "the generated application context panicked during creation\n");
    std::exit(101);
  }
  return std::move(*job.result);
}

}  // namespace

shell::Context context_thread() { return build_context(EMBEDDED_ASSETS); }

std::optional<std::string> setup_app(shell::Application& application) {
  auto handle = std::make_shared<Handle>();
  handle->context = application.context();
  handle->opener = application.opener();

  // Must come before the window, since both the address and the policy need the port.
  auto port = server::start(asset_lookup(handle));
  if (!port) return port.error().message;

  std::string address = "http://127.0.0.1:" + std::to_string(*port) + "/";
  auto url = net::Url::parse(address);
  if (!url) return "cannot parse the address " + address;

  NavigationPolicy policy{handle, *port};
  shell::WebviewWindowBuilder window(application, "main", url->href());
  // The callback holds its own copy of the policy, which keeps the handle alive after this
  // function returns.
  window
      .on_navigation([policy](const std::string& target) {
        auto parsed = net::Url::parse(target);
        return parsed && allow_navigation(policy, *parsed);
      })
      .title("Harborview")
      .inner_size(1280.0, 800.0)
      .min_inner_size(960.0, 600.0);
  std::string error;
  if (!window.build(error)) return error;
  return std::nullopt;
}

void on_run_event(shell::Application&, shell::RunEvent event) {
  if (event == shell::RunEvent::Resumed) server::check_listening();
}

void run() {
  shell::Builder builder;
  builder.plugin_url_opener();
  builder.setup(setup_app);
  shell::Context context = build_context_on_thread();
  std::string error;
  auto application = builder.build(std::move(context), error);
  if (!application) {
    std::fprintf(stderr, "Harborview could not start: %s\n", error.c_str());
    std::exit(1);
  }
  application->run(on_run_event);
}

// No return statement is needed, since run() is declared noreturn.
int bin_main() { run(); }

}  // namespace app
