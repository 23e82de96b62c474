// The Window API: each call runs on the main thread on the window's record; showing, hiding
// (a kept-live window is parked off-screen instead), focus, placement, size and closing.
#include "framework/app.h"

#include <utility>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "framework/app_impl.h"
#include "framework/native_window.h"
#include "framework/trace.h"

// Last: Xlib's macros clash with the names above.
#include "framework/app_x11.h"

namespace fw {

namespace {

// The gravity is the window's own and tells the window manager which corner a move names. GTK
// sends a shown window's new gravity only when it next lays the window out, but its move at once,
// so the window manager would read the move by the old gravity: lay it out first.
void set_gravity(GtkWidget* window, GdkGravity gravity) {
  if (gtk_window_get_gravity(GTK_WINDOW(window)) == gravity) return;
  gtk_window_set_gravity(GTK_WINDOW(window), gravity);
  if (gtk_widget_get_mapped(window)) gtk_container_check_resize(GTK_CONTAINER(window));
}

// The keyboard for a window that stays under another: without a window manager GTK's focusing
// raises the window, which would bring it above what covers it.
void focus_in_place(WindowRec& r) {
  with_x_window(r.window, [](::Display* d, ::Window w) { XSetInputFocus(d, w, RevertToParent, CurrentTime); });
  gtk_widget_grab_focus(GTK_WIDGET(r.view));
}

// A kept-live window back at its place on the screen.
void move_home(AppImpl& impl, WindowRec& r) {
  r.shown = true;
  double s = impl.scale_of(r);
  set_gravity(r.window, r.home_gravity);
  gtk_window_move(GTK_WINDOW(r.window), static_cast<int>(r.home.x / s), static_cast<int>(r.home.y / s));
}

// A window kept live until its first show becomes an ordinary one: unmapped (X takes a change of
// override-redirect only then), given back to the window manager and mapped at its place. Its page
// has drawn while parked, so the picture is there at once.
void make_ordinary(AppImpl& impl, WindowRec& r) {
  r.live_until_shown = false;
  r.keep_live = false;
  for (auto [object, handler] : std::exchange(r.keep_drawing, {})) g_signal_handler_disconnect(object, handler);
  gtk_widget_hide(r.window);
  if (GdkWindow* gdk = gtk_widget_get_window(r.window)) gdk_window_set_override_redirect(gdk, FALSE);
  const double s = impl.scale_of(r);
  set_gravity(r.window, r.home_gravity);
  gtk_window_move(GTK_WINDOW(r.window), static_cast<int>(r.home.x / s), static_cast<int>(r.home.y / s));
}

template <typename T, typename F>
Result<T> on_window(App* app, const std::string& label, F&& body) {
  Result<T> result = fail("window not found");
  app->run_on_main_thread_wait([&] {
    auto& impl = app->impl();
    auto it = impl.windows.find(label);
    if (it != impl.windows.end() && !it->second->destroying) result = body(impl, *it->second);
  });
  return result;
}

}  // namespace

Result<void> Window::show() const {
  return on_window<void>(app_, label_, [](AppImpl& impl, WindowRec& r) -> Result<void> {
    if (r.live_until_shown) make_ordinary(impl, r);
    if (r.keep_live) move_home(impl, r);
    // No window manager raises it: above every window, docks and panels included.
    if (r.full_screen) {
      r.shown = true;
      show_full_screen(r);
      return {};
    }
    if (r.keep_live || r.topmost)
      if (GdkWindow* gdk = gtk_widget_get_window(r.window)) gdk_window_raise(gdk);
    gtk_widget_show(r.window);
    return {};
  });
}

Result<void> Window::relabel(const std::string& label, const std::string& url) {
  auto renamed = on_window<void>(app_, label_, [&](AppImpl& impl, WindowRec& r) -> Result<void> {
    if (impl.find(label)) return fail("a window with the label `" + label + "` already exists");
    auto node = impl.windows.extract(r.label);
    node.key() = label;
    impl.windows.insert(std::move(node));
    {
      std::lock_guard lock(impl.labels_mutex);
      impl.labels.erase(r.label);
      impl.labels.insert(label);
    }
    r.label = label;
    gtk_widget_set_name(r.window, label.c_str());
    r.url = std::string(app_origin_slash) + (!url.empty() && url.front() == '/' ? url.substr(1) : url);
    return {};
  });
  if (renamed) label_ = label;
  return renamed;
}

bool Window::listens(const std::string& event) const {
  return on_window<bool>(app_, label_, [&](AppImpl&, WindowRec& r) -> Result<bool> {
           auto it = r.listeners.find(event);
           return it != r.listeners.end() && !it->second.empty();
         })
      .value_or(false);
}

Result<std::uint64_t> Window::show_under(std::uint64_t x_window) const {
  return on_window<std::uint64_t>(app_, label_, [x_window](AppImpl& impl, WindowRec& r) -> Result<std::uint64_t> {
    if (!r.keep_live) return fail("the window is not kept live");
    ::Window own = 0;
    // Right under the other one, so above every window it covers: both are the root's children,
    // out of the window manager's hands.
    const bool realized = with_x_window(r.window, [&](::Display* d, ::Window w) {
      XWindowChanges changes{};
      changes.sibling = static_cast<::Window>(x_window);
      changes.stack_mode = Below;
      XConfigureWindow(d, w, CWSibling | CWStackMode, &changes);
      own = w;
    });
    if (!realized) return fail("the window has no X window yet");
    // The keyboard itself comes from the other window when it goes: keys pressed on it meanwhile
    // are handed on first.
    gtk_widget_grab_focus(GTK_WIDGET(r.view));
    move_home(impl, r);
    trace_step("window-moved");
    return static_cast<std::uint64_t>(own);
  });
}

Result<void> Window::hide() const {
  return on_window<void>(app_, label_, [](AppImpl&, WindowRec& r) -> Result<void> {
    if (r.keep_live) {
      r.shown = false;
      gtk_window_move(GTK_WINDOW(r.window), parking(r.window), parking(r.window));
    } else {
      r.shown = false;
      gtk_widget_hide(r.window);
    }
    return {};
  });
}

Result<void> Window::set_focus() const {
  return on_window<void>(app_, label_, [](AppImpl&, WindowRec& r) -> Result<void> {
    // A parked window taking the keyboard would take it from the window the user sees (a page's
    // late request after its capture ended).
    // A hidden overlay on Wayland too: presenting it would show it again.
    if ((r.keep_live || r.full_screen) && !r.shown) return {};
    // No window manager gives the keyboard to a kept-live or topmost window: it is taken.
    if (r.keep_live || r.topmost) {
      focus_in_place(r);
      return {};
    }
    gtk_window_present(GTK_WINDOW(r.window));
    if (GdkWindow* gdk = gtk_widget_get_window(r.window)) gdk_window_focus(gdk, GDK_CURRENT_TIME);
    gtk_widget_grab_focus(GTK_WIDGET(r.view));
    return {};
  });
}

Result<void> Window::unminimize() const {
  return on_window<void>(app_, label_, [](AppImpl&, WindowRec& r) -> Result<void> {
    gtk_window_deiconify(GTK_WINDOW(r.window));
    return {};
  });
}

Result<void> Window::set_title(const std::string& title) const {
  return on_window<void>(app_, label_, [&](AppImpl&, WindowRec& r) -> Result<void> {
    gtk_window_set_title(GTK_WINDOW(r.window), title.c_str());
    return {};
  });
}

Result<void> Window::set_always_on_top(bool on) const {
  return on_window<void>(app_, label_, [&](AppImpl&, WindowRec& r) -> Result<void> {
    gtk_window_set_keep_above(GTK_WINDOW(r.window), on);
    return {};
  });
}

Result<void> Window::set_decorations(bool on) const {
  return on_window<void>(app_, label_, [&](AppImpl&, WindowRec& r) -> Result<void> {
    gtk_window_set_decorated(GTK_WINDOW(r.window), on);
    return {};
  });
}

Result<void> Window::set_skip_taskbar(bool on) const {
  return on_window<void>(app_, label_, [&](AppImpl&, WindowRec& r) -> Result<void> {
    gtk_window_set_skip_taskbar_hint(GTK_WINDOW(r.window), on);
    gtk_window_set_skip_pager_hint(GTK_WINDOW(r.window), on);
    return {};
  });
}

namespace {

// Every move sets the gravity it means: another placement of the window may have changed it.
Result<void> place(AppImpl& impl, WindowRec& r, PhysicalPosition position, GdkGravity gravity) {
  r.home = position;
  r.home_gravity = gravity;
  if (r.keep_live && !r.shown) return {};  // stays parked until shown
  double s = impl.scale_of(r);
  set_gravity(r.window, gravity);
  gtk_window_move(GTK_WINDOW(r.window), static_cast<int>(position.x / s), static_cast<int>(position.y / s));
  return {};
}

}  // namespace

Result<void> Window::set_position(PhysicalPosition position) const {
  return on_window<void>(app_, label_, [&](AppImpl& impl, WindowRec& r) -> Result<void> {
    return place(impl, r, position, GDK_GRAVITY_STATIC);
  });
}

Result<void> Window::set_outer_position(PhysicalPosition position) const {
  return on_window<void>(app_, label_, [&](AppImpl& impl, WindowRec& r) -> Result<void> {
    return place(impl, r, position, GDK_GRAVITY_NORTH_WEST);
  });
}

Result<void> Window::set_size(PhysicalSize size) const {
  return on_window<void>(app_, label_, [&](AppImpl& impl, WindowRec& r) -> Result<void> {
    double s = impl.scale_of(r);
    int w = std::max(1, static_cast<int>(size.width / s)), h = std::max(1, static_cast<int>(size.height / s));
    // A window the user cannot resize keeps its requested size, so ask for exactly this one.
    if (!gtk_window_get_resizable(GTK_WINDOW(r.window))) gtk_widget_set_size_request(r.window, w, h);
    gtk_window_resize(GTK_WINDOW(r.window), w, h);
    return {};
  });
}

Result<PhysicalPosition> Window::outer_position() const {
  return on_window<PhysicalPosition>(app_, label_, [](AppImpl& impl, WindowRec& r) -> Result<PhysicalPosition> {
    int x = 0, y = 0;
    gtk_window_get_position(GTK_WINDOW(r.window), &x, &y);
    double s = impl.scale_of(r);
    return PhysicalPosition{static_cast<std::int32_t>(x * s), static_cast<std::int32_t>(y * s)};
  });
}

Result<PhysicalSize> Window::outer_size() const {
  return on_window<PhysicalSize>(app_, label_, [](AppImpl& impl, WindowRec& r) -> Result<PhysicalSize> {
    int w = 0, h = 0;
    gtk_window_get_size(GTK_WINDOW(r.window), &w, &h);
    double s = impl.scale_of(r);
    return PhysicalSize{static_cast<std::uint32_t>(w * s), static_cast<std::uint32_t>(h * s)};
  });
}

Result<double> Window::scale_factor() const {
  return on_window<double>(app_, label_, [](AppImpl& impl, WindowRec& r) -> Result<double> { return impl.scale_of(r); });
}

Result<void> Window::close() const {
  return on_window<void>(app_, label_, [&](AppImpl& impl, WindowRec&) -> Result<void> {
    impl.request_close(label_);
    return {};
  });
}

Result<void> Window::destroy() const {
  return on_window<void>(app_, label_, [&](AppImpl& impl, WindowRec&) -> Result<void> {
    impl.destroy(label_);
    return {};
  });
}

void Window::emit(const std::string& event, const Json& payload) const { app_->emit_to(label_, event, payload); }

GtkWidget* native_web_view(App& app, const std::string& label) {
  WindowRec* rec = app.impl().find(label);
  return rec && !rec->destroying ? GTK_WIDGET(rec->view) : nullptr;
}

}  // namespace fw
