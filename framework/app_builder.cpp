// The builder: the program's facilities, schemes and hooks gathered, then GTK, the worker pools,
// the media route and WebKit's context with the app, IPC, asset and custom schemes set up.
#include "framework/app.h"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <thread>
#include <utility>

#include "framework/app_impl.h"
#include "framework/asset_protocol.h"
#include "framework/media_server.h"
#include "framework/pool.h"
#include "framework/shared_fetch.h"
#include "framework/web_engine.h"
#include "framework/x11.h"

namespace fw {

// ---- Builder ------------------------------------------------------------------------------

Builder::Builder() : impl_(std::make_unique<AppImpl>()) {}
Builder::~Builder() = default;

Builder& Builder::facility(std::unique_ptr<Facility> facility) {
  impl_->facilities.push_back(std::move(facility));
  return *this;
}

Builder& Builder::register_async_scheme(const std::string& scheme, SchemeHandler handler) {
  impl_->schemes[scheme] = std::move(handler);
  return *this;
}

Builder& Builder::on_window_event(WindowEventHandler handler) {
  impl_->window_handler = std::move(handler);
  return *this;
}

Builder& Builder::on_pages_ended(PagesEndedHandler handler) {
  impl_->pages_ended = std::move(handler);
  return *this;
}

Builder& Builder::invoke_handler(InvokeHandler handler) {
  impl_->invoke = std::move(handler);
  return *this;
}

Builder& Builder::setup(SetupHook hook) {
  impl_->setup = std::move(hook);
  return *this;
}

Result<std::unique_ptr<App>> Builder::build(Context context) {
  if (!impl_) return fail("the builder was already used");
  prepare_web_engine();
  // Before GTK opens its display: our connections live on threads of their own.
  if (x11::in_use() && !x11::init_threads()) return fail("failed to initialise Xlib for threads");
  if (!gtk_init_check(nullptr, nullptr)) return fail("failed to initialise GTK: no display");
  g_main_thread = std::this_thread::get_id();
  auto impl = std::move(impl_);
  impl->context = std::move(context);
  impl->scope = resolve_scope(impl->context.config.asset_scope, local_data_dir());
  impl->workers = new ThreadPool("kelvo-worker", std::max(2u, std::thread::hardware_concurrency()), false);
  impl->blocking = new ThreadPool("kelvo-blocking", 0, true);
  auto media = MediaServer::start(impl->scope, app_origin, [pool = impl->blocking](Task task) { pool->post(std::move(task)); });
  if (media)
    impl->media = std::move(*media);
  else
    std::fprintf(stderr, "kelvo: videos cannot play: %s\n", media.error().c_str());

  const RgbaImage& icon = impl->context.default_icon;
  if (icon.width && icon.height && icon.pixels.size() == std::size_t{icon.width} * icon.height * 4) {
    GdkPixbuf* pixbuf = gdk_pixbuf_new_from_data(icon.pixels.data(), GDK_COLORSPACE_RGB, TRUE, 8,
                                                 static_cast<int>(icon.width), static_cast<int>(icon.height),
                                                 static_cast<int>(icon.width * 4), nullptr, nullptr);
    gtk_window_set_default_icon(pixbuf);
    g_object_unref(pixbuf);
  }

  WebKitWebContext* web = new_web_context();
  impl->web_context = web;
  // Frames and other large answers of the program's schemes reach the pages through shared memory.
  if (const std::string extensions = shared_fetch::extension_folder(); !extensions.empty())
    webkit_web_context_set_web_extensions_directory(web, extensions.c_str());
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(web);
  AppImpl* raw = impl.get();
  impl->text_scale.store(text_scale());
  // The desktop may change its font resolution while the program runs.
  if (GdkScreen* screen = gdk_screen_get_default())
    g_signal_connect(screen, "notify::resolution", to_callback(+[](GdkScreen*, GParamSpec*, gpointer data) {
                       follow_font_resolution(*static_cast<AppImpl*>(data));
                     }),
                     raw);
  auto add_scheme = [&](const std::string& name, WebKitURISchemeRequestCallback cb, gpointer data) {
    webkit_web_context_register_uri_scheme(web, name.c_str(), cb, data, nullptr);
    webkit_security_manager_register_uri_scheme_as_secure(security, name.c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, name.c_str());
  };
  add_scheme("kelvo", +[](WebKitURISchemeRequest* r, gpointer d) { static_cast<AppImpl*>(d)->handle_app_scheme(r); }, raw);
  add_scheme("ipc", +[](WebKitURISchemeRequest* r, gpointer d) { static_cast<AppImpl*>(d)->handle_ipc(r); }, raw);
  add_scheme("asset", +[](WebKitURISchemeRequest* r, gpointer d) { static_cast<AppImpl*>(d)->handle_asset(r); }, raw);
  for (auto& [name, handler] : raw->schemes) {
    // Lives with the web context, which lives as long as the process.
    auto* route = new std::pair<AppImpl*, std::string>(raw, name);
    webkit_web_context_register_uri_scheme(
        web, name.c_str(),
        +[](WebKitURISchemeRequest* r, gpointer d) {
          auto* target = static_cast<std::pair<AppImpl*, std::string>*>(d);
          target->first->handle_custom(target->second, r);
        },
        route, nullptr);
    webkit_security_manager_register_uri_scheme_as_secure(security, name.c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, name.c_str());
  }
  return std::make_unique<App>(std::move(impl));
}

}  // namespace fw
