// The shell on Linux: GTK 3 with a WebKitGTK 4.1 webview.
#include "shell/window.h"

#include <cstdio>
#include <cstdlib>
#include <gtk/gtk.h>
#include <string>
#include <vector>
#include <webkit2/webkit2.h>

#include "shell/shell.h"

namespace shell {

// Shared by the window and bus callbacks through raw pointers; the Application owns it.
struct Application::State {
  RunEventCallback on_event;
  // Raised by WebviewWindowBuilder::build and lowered by each window's "destroy" handler; reaching
  // zero ends the main loop.
  int windows = 0;
  // Stays 0, and `system_bus` null, until on_system_bus gets a connection.
  guint sleep_subscription = 0;
  GDBusConnection* system_bus = nullptr;
};

namespace {

// The page's language comes from the user's locale ("en-US" when it names none): under the "C" locale the
// webview would otherwise report the language "C", which is no language tag.
void set_preferred_languages(WebKitWebContext* context) {
  std::vector<std::string> names;
  for (const gchar* const* n = g_get_language_names(); n && *n; ++n) names.emplace_back(*n);
  std::vector<std::string> tags = preferred_languages(names);
  // `list` borrows the strings in `tags`, so `tags` must stay unchanged until the call is done.
  // The closing nullptr marks the end of the array for WebKit.
  std::vector<const gchar*> list;
  for (const auto& t : tags) list.push_back(t.c_str());
  list.push_back(nullptr);
  webkit_web_context_set_preferred_languages(context, list.data());
}

// Events raised before run has stored a callback, or with an empty one, are dropped.
void emit(Application& app, Application::State& st, RunEvent e) {
  if (st.on_event) st.on_event(app, e);
}

// One instance serves both the bus callbacks and the idle callback in run, so none of them may
// free it. Its pointers are borrowed from the Application.
struct RunData {
  Application* app;
  Application::State* state;
};

// logind announces sleep with PrepareForSleep(true) and the wake-up with PrepareForSleep(false): the latter is the
// application's "resumed" event.
void on_prepare_for_sleep(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                          GVariant* parameters, gpointer data) {
  auto* rd = static_cast<RunData*>(data);
  // Starting at TRUE makes a signal with unexpected parameters count as going to sleep, so it
  // raises no Resumed event.
  gboolean going_to_sleep = TRUE;
  if (g_variant_is_of_type(parameters, G_VARIANT_TYPE("(b)"))) g_variant_get(parameters, "(b)", &going_to_sleep);
  if (!going_to_sleep) emit(*rd->app, *rd->state, RunEvent::Resumed);
}

void on_system_bus(GObject*, GAsyncResult* res, gpointer data) {
  auto* rd = static_cast<RunData*>(data);
  GDBusConnection* bus = g_bus_get_finish(res, nullptr);
  if (!bus) return;  // no system bus (containers, tests): no resumed events
  rd->state->system_bus = bus;
  // The nullptr after the object path leaves the first argument unfiltered, so both the sleep and
  // the wake-up signal arrive and the handler tells them apart.
  rd->state->sleep_subscription = g_dbus_connection_signal_subscribe(
      bus, "org.freedesktop.login1", "org.freedesktop.login1.Manager", "PrepareForSleep", "/org/freedesktop/login1",
      nullptr, G_DBUS_SIGNAL_FLAGS_NONE, on_prepare_for_sleep, rd, nullptr);
}

// Holds its own copy of the navigation callback, because the signal handler can run after the
// window builder is gone.
struct WindowData {
  Application* app;
  NavigationCallback navigation;
};

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                          gpointer data) {
  auto* wd = static_cast<WindowData*>(data);
  // Other decision types, such as responses, are not navigation decisions, so the cast below would
  // be wrong for them. FALSE passes them on to WebKit's default handling.
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
    return FALSE;
  auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nav);
  WebKitURIRequest* request = webkit_navigation_action_get_request(action);
  const gchar* uri = webkit_uri_request_get_uri(request);
  // The callback also runs for new-window requests, although its answer cannot let one open.
  // Without a callback, ordinary navigations are allowed; a missing address reaches the callback
  // as an empty string.
  bool allow = wd->navigation ? wd->navigation(uri ? uri : "") : true;
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION || !allow) {
    // New windows are never opened; the navigation callback has handed web addresses to the URL opener.
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  return FALSE;
}

}  // namespace

// Only records the wish; build creates the UrlOpener.
Builder& Builder::plugin_url_opener() {
  opener_ = true;
  return *this;
}

Builder& Builder::setup(SetupHook hook) {
  setup_ = std::move(hook);
  return *this;
}

// GTK must be initialised before the other GTK calls here, so a missing display returns nullptr
// with `error` set before anything is created.
std::unique_ptr<Application> Builder::build(Context context, std::string& error) {
  if (!gtk_init_check(nullptr, nullptr)) {
    error = "cannot open the display (is DISPLAY set?)";
    return nullptr;
  }
  g_set_application_name(context.product_name.c_str());
  std::unique_ptr<Application> app(new Application());
  // `context` is moved from here on; later code must read app->context_ instead.
  app->context_ = std::make_shared<const Context>(std::move(context));
  if (opener_) app->opener_ = std::make_shared<const UrlOpener>();
  app->setup_ = setup_;
  app->state_ = std::make_unique<Application::State>();
  const Icon& icon = app->context_->default_window_icon;
  // The pixels must be tightly packed RGBA: a 32 by 32 icon needs exactly 4,096 bytes, in rows of
  // 128. On a mismatch no default icon is set. Widening to size_t first keeps the product from
  // wrapping in a narrower type.
  if (icon.width && icon.rgba.size() == size_t(icon.width) * icon.height * 4) {
    // The pixbuf does not copy the pixels, and GTK keeps it as the default icon after this
    // function ends. It therefore has to borrow from app->context_, whose buffer must stay alive
    // and unchanged for as long as the icon is in use.
    GdkPixbuf* pix = gdk_pixbuf_new_from_data(icon.rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8, int(icon.width),
                                              int(icon.height), int(icon.width * 4), nullptr, nullptr);
    GList* list = g_list_append(nullptr, pix);
    gtk_window_set_default_icon_list(list);
    // Frees only the list cells; GTK holds its own references to the pixbuf, so the unref below
    // drops just the local one.
    g_list_free(list);
    g_object_unref(pix);
  }
  return app;
}

Application::~Application() = default;

// Does not return: it blocks in the main loop and then ends the process. The callback is stored
// first, so that events raised once the loop turns can reach it.
void Application::run(RunEventCallback on_event) {
  state_->on_event = std::move(on_event);
  auto* rd = new RunData{this, state_.get()};
  g_bus_get(G_BUS_TYPE_SYSTEM, nullptr, on_system_bus, rd);
  // The setup hook runs once the loop turns, before any window exists.
  g_idle_add(
      [](gpointer data) -> gboolean {
        auto* rd = static_cast<RunData*>(data);
        Application& app = *rd->app;
        if (app.setup_) {
          // The hook returns an error text on failure. The process then exits with status 1,
          // without a Ready or Exit event.
          if (auto err = app.setup_(app)) {
            std::fprintf(stderr, "Failed to setup app: %s\n", err->c_str());
            std::fflush(stderr);
            std::exit(1);
          }
        }
        emit(app, *rd->state, RunEvent::Ready);
        // Removes the idle source, so that setup and Ready happen once.
        return G_SOURCE_REMOVE;
      },
      rd);
  gtk_main();
  // The main loop has ended by now, so an Exit handler must finish its work before it returns;
  // sources it adds would not be dispatched by that loop.
  emit(*this, *state_, RunEvent::Exit);
  std::fflush(nullptr);
  // std::exit does not unwind the stack, so destructors of the callers' local objects do not run.
  std::exit(0);
}

// Keeps a reference to `app`, which must therefore outlive the builder.
WebviewWindowBuilder::WebviewWindowBuilder(Application& app, std::string label, std::string url)
    : app_(app), label_(std::move(label)), url_(std::move(url)) {}

WebviewWindowBuilder& WebviewWindowBuilder::on_navigation(NavigationCallback callback) {
  navigation_ = std::move(callback);
  return *this;
}
WebviewWindowBuilder& WebviewWindowBuilder::title(std::string title) {
  title_ = std::move(title);
  return *this;
}
WebviewWindowBuilder& WebviewWindowBuilder::inner_size(double width, double height) {
  width_ = width;
  height_ = height;
  return *this;
}
WebviewWindowBuilder& WebviewWindowBuilder::min_inner_size(double width, double height) {
  min_ = std::make_pair(width, height);
  return *this;
}

bool WebviewWindowBuilder::build(std::string& error) {
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  if (!window) {
    error = "cannot create a window";
    return false;
  }
  gtk_widget_set_name(window, label_.c_str());
  gtk_window_set_title(GTK_WINDOW(window), title_.c_str());
  // Fractions are cut off: a width of 1280.7 becomes 1280. This is the initial size, while `min_`,
  // if set, limits later resizing.
  gtk_window_set_default_size(GTK_WINDOW(window), int(width_), int(height_));
  if (min_) {
    GdkGeometry hints{};
    hints.min_width = int(min_->first);
    hints.min_height = int(min_->second);
    // The mask tells GTK which fields of `hints` count, so the zeroed ones impose no limit.
    gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &hints, GDK_HINT_MIN_SIZE);
  }

  // A player that opens on a channel must start playing: media may play without a user gesture.
  WebKitWebsitePolicies* policies =
      webkit_website_policies_new_with_policies("autoplay", WEBKIT_AUTOPLAY_ALLOW, nullptr);
  // The policies are passed at construction because WebKit accepts this property only then. The
  // view takes its own reference, which allows the unref that follows.
  GtkWidget* view = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "website-policies", policies, nullptr));
  g_object_unref(policies);
  set_preferred_languages(webkit_web_view_get_context(WEBKIT_WEB_VIEW(view)));
  WebKitSettings* settings = webkit_web_view_get_settings(WEBKIT_WEB_VIEW(view));
  webkit_settings_set_media_playback_requires_user_gesture(settings, FALSE);
  webkit_settings_set_enable_mediasource(settings, TRUE);
  webkit_settings_set_enable_encrypted_media(settings, FALSE);

  // Must outlive the signal connection that receives it, which has no destroy callback to free it.
  auto* wd = new WindowData{&app_, navigation_};
  g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), wd);
  gtk_container_add(GTK_CONTAINER(window), view);

  Application::State* st = app_.state_.get();
  st->windows++;
  struct Closing {
    Application* app;
  };
  // The last function deletes Closing when the handler's closure is released, so the handler
  // itself must not delete it.
  g_signal_connect_data(
      window, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer data) {
        auto* c = static_cast<Closing*>(data);
        Application::State* st = c->app->state_.get();
        emit(*c->app, *st, RunEvent::WindowEvent);
        // With two windows, closing the first takes the count from 2 to 1 and raises only
        // WindowEvent. Closing the second reaches 0, raises ExitRequested as well and quits the
        // loop, after which run emits Exit.
        if (--st->windows == 0) {
          emit(*c->app, *st, RunEvent::ExitRequested);
          gtk_main_quit();
        }
      }),
      new Closing{&app_}, [](gpointer data, GClosure*) { delete static_cast<Closing*>(data); }, GConnectFlags(0));

  // Loading starts after "decide-policy" is connected, so the first address passes through the
  // navigation callback too; a callback that refuses it leaves the window without its page.
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), url_.c_str());
  gtk_widget_show_all(window);
  return true;
}

}  // namespace shell
