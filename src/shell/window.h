// The webview application shell's event loop and window (GTK 3 + WebKitGTK 4.1 on Linux, in gtk/).
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "shell/shell.h"

namespace shell {

enum class RunEvent { Ready, Resumed, ExitRequested, Exit, WindowEvent };

class Application;

// The setup hook: nullopt on success, else the error's text.
using SetupHook = std::function<std::optional<std::string>(Application&)>;
using RunEventCallback = std::function<void(Application&, RunEvent)>;
// Called on the main thread before each navigation of the webview with the address it is about to load; false
// stops the navigation.
using NavigationCallback = std::function<bool(const std::string& url)>;

class Builder {
 public:
  // Adds the URL-opener plug-in (default settings): the application handle then gives a URL opener.
  Builder& plugin_url_opener();
  // Called once on the main thread when the event loop is ready, before any window exists. An error ends the
  // program with "Failed to setup app: " and the error's text.
  Builder& setup(SetupHook hook);
  // The application, or nullptr with the reason in `error` (for example no display).
  std::unique_ptr<Application> build(Context context, std::string& error);

 private:
  bool opener_ = false;
  SetupHook setup_;
};

class Application {
 public:
  ~Application();
  // Runs the event loop on the calling (main) thread and passes every run event to the callback. Never returns:
  // the process ends when the last window has closed.
  [[noreturn]] void run(RunEventCallback on_event);

  std::shared_ptr<const Context> context() const { return context_; }
  std::shared_ptr<const UrlOpener> opener() const { return opener_; }

  struct State;

 private:
  friend class Builder;
  friend class WebviewWindowBuilder;
  Application() = default;
  std::shared_ptr<const Context> context_;
  std::shared_ptr<const UrlOpener> opener_;
  SetupHook setup_;
  std::unique_ptr<State> state_;
};

class WebviewWindowBuilder {
 public:
  // A window with a label showing an external web address.
  WebviewWindowBuilder(Application& app, std::string label, std::string url);
  WebviewWindowBuilder& on_navigation(NavigationCallback callback);
  WebviewWindowBuilder& title(std::string title);
  WebviewWindowBuilder& inner_size(double width, double height);
  WebviewWindowBuilder& min_inner_size(double width, double height);
  // Builds and shows the window (the application keeps it); false with the reason in `error`.
  bool build(std::string& error);

 private:
  Application& app_;
  std::string label_, url_, title_;
  NavigationCallback navigation_;
  double width_ = 800, height_ = 600;
  std::optional<std::pair<double, double>> min_;
};

}  // namespace shell
