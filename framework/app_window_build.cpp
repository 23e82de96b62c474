// A window built, step by step: the GTK window and its first place, the web view with the page's
// scripts and settings, the native surface, the navigation policy, the context menu, the
// life-cycle, configure and focus signals, then the page loaded and the window shown, parked or
// only realized.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <mutex>
#include <string>

#include "framework/app_impl.h"
#include "framework/desktop_fonts.h"

// Last: Xlib's macros clash with the names above.
#include "framework/app_x11.h"
#include <X11/extensions/Xcomposite.h>

namespace fw {

namespace {

// Defines the event queue before the page's own scripts, so events sent while the page's
// runtime is still loading are kept for it.
constexpr const char* init_script =
    "window.__KELVO__ = window.__KELVO__ || { queue: [], dispatch(m) { this.queue.push(m); } };";

// The GTK window with the options' hints and its first size.
GtkWidget* new_gtk_window(const std::string& label, const WindowOptions& options) {
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkWindow* w = GTK_WINDOW(window);
  gtk_window_set_title(w, options.title.c_str());
  gtk_window_set_decorated(w, options.decorations);
  gtk_window_set_resizable(w, options.resizable);
  gtk_window_set_keep_above(w, options.always_on_top);
  gtk_window_set_skip_taskbar_hint(w, options.skip_taskbar);
  gtk_window_set_skip_pager_hint(w, options.skip_taskbar);
  gtk_window_set_focus_on_map(w, options.focus);
  if (options.tool_window) gtk_window_set_type_hint(w, GDK_WINDOW_TYPE_HINT_UTILITY);
  gtk_widget_set_name(window, label.c_str());

  double scale = gtk_widget_get_scale_factor(window);
  if (options.physical_size) {
    gtk_window_set_default_size(w, static_cast<int>(options.physical_size->width / scale),
                                static_cast<int>(options.physical_size->height / scale));
  } else if (options.inner_size) {
    gtk_window_set_default_size(w, static_cast<int>(options.inner_size->width), static_cast<int>(options.inner_size->height));
  }
  if (options.min_inner_size) {
    GdkGeometry geometry{};
    geometry.min_width = static_cast<int>(options.min_inner_size->width);
    geometry.min_height = static_cast<int>(options.min_inner_size->height);
    gtk_window_set_geometry_hints(w, nullptr, &geometry, GDK_HINT_MIN_SIZE);
  }
  return window;
}

// Where the window first goes: a hidden kept-live one to its parking place, else where the
// options put it.
void place_first(WindowRec& rec, const WindowOptions& options) {
  GtkWidget* window = rec.window;
  GtkWindow* w = GTK_WINDOW(window);
  double scale = gtk_widget_get_scale_factor(window);
  // A window shown at once is ordinary from the start.
  rec.live_until_shown = options.live_until_shown && !options.visible;
  rec.keep_live = options.keep_page_live || rec.live_until_shown;
  // Wayland has no place off the screen and no override-redirect: such windows are hidden
  // ordinary ones there, an overlay shown full-screen.
  if (rec.keep_live && on_wayland_display(window)) {
    rec.keep_live = rec.live_until_shown = false;
    if (options.keep_page_live) prepare_full_screen(rec);
  }
  rec.topmost = options.topmost;
  rec.shown = options.visible;
  if (options.physical_position) rec.home = *options.physical_position;
  if (rec.keep_live && !options.visible) {
    gtk_window_set_gravity(w, GDK_GRAVITY_STATIC);
    gtk_window_move(w, parking(window), parking(window));
  } else if (options.physical_position) {
    gtk_window_set_gravity(w, GDK_GRAVITY_STATIC);
    gtk_window_move(w, static_cast<int>(options.physical_position->x / scale),
                    static_cast<int>(options.physical_position->y / scale));
  } else if (options.center) {
    gtk_window_set_position(w, GTK_WIN_POS_CENTER);
  }
}

// The page's statement of the desktop's text size, read by the page's `applyTextScale`.
std::string text_scale_script() { return "window.__KELVO__.textScale = " + Json(text_scale()).dump() + ";"; }

// The scripts that run before the page's own: the event queue, the desktop's fonts and text size
// and, on the program's own pages, the media route.
void add_page_scripts(WebKitUserContentManager* content, const MediaServer* media) {
  WebKitUserScript* script = webkit_user_script_new(init_script, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, script);
  webkit_user_script_unref(script);
  {
    // Read at each build, so a window opened after the user changed the desktop's font has it;
    // known before the page's first script, so its first picture uses them.
    std::string fonts_script =
        "window.__KELVO__.desktopFonts = " + desktop_fonts_json(desktop_fonts()) + ";" + text_scale_script();
    script = webkit_user_script_new(fonts_script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, script);
    webkit_user_script_unref(script);
  }
  if (media) {
    // The route's address holds its token: given to the program's own pages only.
    std::string media_script = "window.__KELVO__.mediaBase = " + Json(media->base_url()).dump() + ";";
    const char* app_pages[] = {"kelvo://localhost/*", nullptr};
    script = webkit_user_script_new(media_script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, app_pages, nullptr);
    webkit_user_content_manager_add_script(content, script);
    webkit_user_script_unref(script);
  }
}

WebKitUserContentManager* page_scripts(const MediaServer* media) {
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  add_page_scripts(content, media);
  return content;
}

// The web view with its settings. A kept-live page, and one asked to share, runs in the first
// such page's web process.
WebKitWebView* new_view(AppImpl& impl, const WindowOptions& options) {
  WebKitUserContentManager* content = page_scripts(impl.media.get());
  const bool shares = options.keep_page_live || options.share_live_process;
  auto* view = shares && impl.live_peer
                   ? WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "related-view", impl.live_peer,
                                                  "user-content-manager", content, nullptr))
                   : WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", impl.web_context,
                                                  "user-content-manager", content, nullptr));
  g_object_unref(content);
  if (shares && !impl.live_peer) impl.live_peer = view;
  WebKitSettings* settings = webkit_web_view_get_settings(view);
  webkit_settings_set_enable_write_console_messages_to_stdout(settings, TRUE);
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  undo_font_zoom(view);
  if (options.transparent) {
    GdkRGBA clear{0, 0, 0, 0};
    webkit_web_view_set_background_color(view, &clear);
  }
  return view;
}

// X calls a window parked off-screen or under another fully obscured, and WebKit would then
// throttle the page and drop its picture; a kept-live page must stay ready to show. Connected
// before WebKit's own handlers, so that stopping the event here keeps it from them.
void keep_page_drawing(WindowRec& rec) {
  auto keep_visible = +[](GtkWidget*, GdkEventVisibility* e, gpointer) -> gboolean {
    return e->state == GDK_VISIBILITY_FULLY_OBSCURED;
  };
  for (GObject* object : {G_OBJECT(rec.window), G_OBJECT(rec.view)})
    rec.keep_drawing.emplace_back(
        object, g_signal_connect(object, "visibility-notify-event", reinterpret_cast<GCallback>(keep_visible), nullptr));
}

// Navigation anywhere but the app origin is refused; so are new windows.
void refuse_other_origins(WebKitWebView* view) {
  g_signal_connect(view, "decide-policy",
                   to_callback([](WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                  gpointer) -> gboolean {
                     if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
                     auto* action = webkit_navigation_policy_decision_get_navigation_action(
                         WEBKIT_NAVIGATION_POLICY_DECISION(decision));
                     const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
                     if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION || !uri ||
                         !g_str_has_prefix(uri, app_origin_slash)) {
                       webkit_policy_decision_ignore(decision);
                       return TRUE;
                     }
                     return FALSE;
                   }),
                   nullptr);
}

// The page is the program, not a site: its own menu offers no back, forward, stop or reload (a
// reload would drop a view's unsaved state). What is left, such as editing a text field, stays;
// with nothing left no menu opens.
void trim_context_menu(WebKitWebView* view) {
  g_signal_connect(view, "context-menu",
                   to_callback([](WebKitWebView*, WebKitContextMenu* menu, GdkEvent*, WebKitHitTestResult*,
                                  gpointer) -> gboolean {
                     GList* items = g_list_copy(webkit_context_menu_get_items(menu));
                     bool left = false;
                     for (GList* l = items; l; l = l->next) {
                       auto* item = WEBKIT_CONTEXT_MENU_ITEM(l->data);
                       switch (webkit_context_menu_item_get_stock_action(item)) {
                         case WEBKIT_CONTEXT_MENU_ACTION_GO_BACK:
                         case WEBKIT_CONTEXT_MENU_ACTION_GO_FORWARD:
                         case WEBKIT_CONTEXT_MENU_ACTION_STOP:
                         case WEBKIT_CONTEXT_MENU_ACTION_RELOAD:
                           webkit_context_menu_remove(menu, item);
                           break;
                         default:
                           if (!webkit_context_menu_item_is_separator(item)) left = true;
                       }
                     }
                     g_list_free(items);
                     return left ? FALSE : TRUE;
                   }),
                   nullptr);
}

// The page's and the window's life cycle: a new document, an ended web process, the user's close
// and the window's destruction.
void follow_life_cycle(AppImpl& impl, WindowRec& rec) {
  g_signal_connect(rec.view, "load-changed", to_callback([](WebKitWebView* v, WebKitLoadEvent event, gpointer data) {
                     // A new document starts without listeners.
                     if (event != WEBKIT_LOAD_COMMITTED) return;
                     auto* self = static_cast<AppImpl*>(data);
                     if (WindowRec* r = self->find_view(v)) r->listeners.clear();
                   }),
                   &impl);
  g_signal_connect(rec.view, "user-message-received",
                   to_callback([](WebKitWebView* v, WebKitUserMessage* message, gpointer data) -> gboolean {
                     return static_cast<AppImpl*>(data)->handle_shared_fetch(v, message);
                   }),
                   &impl);
  g_signal_connect(rec.view, "web-process-terminated",
                   to_callback([](WebKitWebView* v, WebKitWebProcessTerminationReason reason, gpointer data) {
                     static_cast<AppImpl*>(data)->page_ended(v, reason);
                   }),
                   &impl);

  g_signal_connect(rec.window, "delete-event", to_callback([](GtkWidget*, GdkEvent*, gpointer data) -> gboolean {
                     auto* r = static_cast<WindowRec*>(data);
                     std::string label = r->label;
                     auto* self = static_cast<AppImpl*>(g_object_get_data(G_OBJECT(r->window), "kelvo-app"));
                     self->request_close(label);
                     return TRUE;
                   }),
                   &rec);
  g_object_set_data(G_OBJECT(rec.window), "kelvo-app", &impl);
  g_signal_connect(rec.window, "destroy", to_callback([](GtkWidget* widget, gpointer data) {
                     auto* self = static_cast<AppImpl*>(g_object_get_data(G_OBJECT(widget), "kelvo-app"));
                     self->on_destroyed(static_cast<WindowRec*>(data));
                   }),
                   &rec);
}

// Moves, resizes and focus changes, each told to the program's window handler once.
void follow_configure_and_focus(WindowRec& rec) {
  g_signal_connect(rec.window, "configure-event", to_callback([](GtkWidget* widget, GdkEventConfigure* e, gpointer data) -> gboolean {
                     auto* r = static_cast<WindowRec*>(data);
                     auto* self = static_cast<AppImpl*>(g_object_get_data(G_OBJECT(widget), "kelvo-app"));
                     double s = gtk_widget_get_scale_factor(widget);
                     PhysicalPosition p{static_cast<std::int32_t>(e->x * s), static_cast<std::int32_t>(e->y * s)};
                     PhysicalSize z{static_cast<std::uint32_t>(e->width * s), static_cast<std::uint32_t>(e->height * s)};
                     if (p.x != r->last_position.x || p.y != r->last_position.y) {
                       r->last_position = p;
                       WindowEvent ev{WindowEventKind::Moved};
                       ev.position = p;
                       self->window_event(*r, ev);
                     }
                     if (z.width != r->last_size.width || z.height != r->last_size.height) {
                       r->last_size = z;
                       WindowEvent ev{WindowEventKind::Resized};
                       ev.size = z;
                       self->window_event(*r, ev);
                     }
                     return FALSE;
                   }),
                   &rec);
  auto focus_cb = +[](GtkWidget* widget, GdkEventFocus* e, gpointer data) -> gboolean {
    auto* r = static_cast<WindowRec*>(data);
    auto* self = static_cast<AppImpl*>(g_object_get_data(G_OBJECT(widget), "kelvo-app"));
    WindowEvent ev{WindowEventKind::Focused};
    ev.focused = e->in != 0;
    self->window_event(*r, ev);
    return FALSE;
  };
  g_signal_connect(rec.window, "focus-in-event", reinterpret_cast<GCallback>(focus_cb), &rec);
  g_signal_connect(rec.window, "focus-out-event", reinterpret_cast<GCallback>(focus_cb), &rec);
}

// The page at its address on the app origin, and the view (with the overlay holding it) shown.
void load_page(WindowRec& rec, std::string url) {
  if (!url.empty() && url.front() == '/') url.erase(0, 1);
  rec.url = std::string(app_origin_slash) + url;
  webkit_web_view_load_uri(rec.view, rec.url.c_str());
  gtk_widget_show(GTK_WIDGET(rec.view));
  if (GtkWidget* holder = gtk_widget_get_parent(GTK_WIDGET(rec.view)); holder != rec.window) gtk_widget_show(holder);
}

// The window shown as the options ask, parked out of the window manager's hands when it is kept
// live and hidden, or only realized.
void show_first(WindowRec& rec, const WindowOptions& options) {
  GtkWidget* window = rec.window;
  if (options.topmost && !options.keep_page_live && !on_wayland_display(window)) {
    // Before the first map: the window manager never sees it.
    gtk_widget_realize(window);
    gdk_window_set_override_redirect(gtk_widget_get_window(window), TRUE);
    // No window manager gives it the keyboard on a click, so the click takes it; before the
    // page's own handler, which ends the event.
    g_signal_connect(rec.view, "button-press-event", G_CALLBACK(+[](GtkWidget* widget, GdkEvent*, gpointer) -> gboolean {
      with_x_window(gtk_widget_get_toplevel(widget),
                    [](::Display* d, ::Window x) { XSetInputFocus(d, x, RevertToParent, CurrentTime); });
      return FALSE;
    }), nullptr);
  }
  if (options.visible) {
    gtk_widget_show(window);
    if (options.focus) gtk_window_present(GTK_WINDOW(window));
  } else if (rec.keep_live) {
    // Outside the window manager's hands (override-redirect): a managed window would be placed,
    // framed and stacked where the manager likes, so a parked one would land on the screen. The
    // program places it, stacks it and gives it the keyboard itself.
    gtk_widget_realize(window);
    gdk_window_set_override_redirect(gtk_widget_get_window(window), TRUE);
    gtk_widget_show(window);
    // A picture of its own (Composite), which the X server copies to the screen: what the window
    // shows can then be read while another window covers it. Redirected while parked, so that
    // the picture never starts as a copy of what is on the screen where it comes.
    if (options.keep_page_live)
      with_x_window(window, [](::Display* d, ::Window w) { XCompositeRedirectWindow(d, w, CompositeRedirectAutomatic); });
  } else {
    gtk_widget_realize(window);
  }
}

}  // namespace

void undo_font_zoom(WebKitWebView* view) {
  GdkScreen* screen = gtk_widget_get_screen(GTK_WIDGET(view));
  const double resolution = screen ? gdk_screen_get_resolution(screen) : -1;
  webkit_web_view_set_zoom_level(view, resolution > 0 ? 96.0 / resolution : 1.0);
}

double text_scale() {
  GdkScreen* screen = gdk_screen_get_default();
  const double resolution = screen ? gdk_screen_get_resolution(screen) : -1;
  return resolution > 0 ? resolution / 96.0 : 1.0;
}

void follow_font_resolution(AppImpl& impl) {
  impl.text_scale.store(text_scale());
  // The page listens for this event by the name in ui/src/shared/desktopFonts.ts.
  const std::string update = text_scale_script() + "dispatchEvent(new Event('kelvo-text-scale'));";
  for (auto& [label, rec] : impl.windows) {
    if (!rec->view) continue;
    undo_font_zoom(rec->view);
    WebKitUserContentManager* content = webkit_web_view_get_user_content_manager(rec->view);
    webkit_user_content_manager_remove_all_scripts(content);
    add_page_scripts(content, impl.media.get());
    webkit_web_view_evaluate_javascript(rec->view, update.c_str(), -1, nullptr, nullptr, nullptr, nullptr, nullptr);
  }
}

Result<Window> AppImpl::build_window(const std::string& label, const WindowOptions& options) {
  if (find(label)) return fail("a window with the label `" + label + "` already exists");
  auto rec = std::make_unique<WindowRec>();
  rec->label = label;
  rec->window = new_gtk_window(label, options);
  place_first(*rec, options);
  rec->view = new_view(*this, options);
  rec->shares_live = options.keep_page_live || options.share_live_process;
  if (rec->keep_live) keep_page_drawing(*rec);
  gtk_container_add(GTK_CONTAINER(rec->window), options.native_surface ? surface_overlay(*rec) : GTK_WIDGET(rec->view));
  refuse_other_origins(rec->view);
  trim_context_menu(rec->view);
  follow_life_cycle(*this, *rec);
  follow_configure_and_focus(*rec);

  WindowRec& r = *rec;
  windows[label] = std::move(rec);
  {
    std::lock_guard lock(labels_mutex);
    labels.insert(label);
  }
  load_page(r, options.url);
  show_first(r, options);
  return Window(app, label);
}

}  // namespace fw
