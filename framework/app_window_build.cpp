// A window built: the GTK window and its first place, the web view with the page's scripts and
// settings, the native surface, the navigation policy, the context menu, the life-cycle, configure
// and focus signals, then the page loaded and the window shown, parked or only realized.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cmath>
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

}  // namespace

void undo_font_zoom(WebKitWebView* view) {
  GdkScreen* screen = gtk_widget_get_screen(GTK_WIDGET(view));
  const double resolution = screen ? gdk_screen_get_resolution(screen) : -1;
  webkit_web_view_set_zoom_level(view, resolution > 0 ? 96.0 / resolution : 1.0);
}

Result<Window> AppImpl::build_window(const std::string& label, const WindowOptions& options) {
  if (find(label)) return fail("a window with the label `" + label + "` already exists");
  auto rec = std::make_unique<WindowRec>();
  rec->label = label;
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  rec->window = window;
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
  rec->keep_live = options.keep_page_live;
  rec->topmost = options.topmost;
  rec->shown = options.visible;
  if (options.physical_position) rec->home = *options.physical_position;
  if (rec->keep_live && !options.visible) {
    gtk_window_set_gravity(w, GDK_GRAVITY_STATIC);
    gtk_window_move(w, parking(window), parking(window));
  } else if (options.physical_position) {
    gtk_window_set_gravity(w, GDK_GRAVITY_STATIC);
    gtk_window_move(w, static_cast<int>(options.physical_position->x / scale),
                    static_cast<int>(options.physical_position->y / scale));
  } else if (options.center) {
    gtk_window_set_position(w, GTK_WIN_POS_CENTER);
  }

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  WebKitUserScript* script = webkit_user_script_new(init_script, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, script);
  webkit_user_script_unref(script);
  {
    // Read at each build, so a window opened after the user changed the desktop's font has it;
    // known before the page's first script, so its first picture uses them.
    std::string fonts_script = "window.__KELVO__.desktopFonts = " + desktop_fonts_json(desktop_fonts()) + ";";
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
  auto* view = options.keep_page_live && live_peer
                   ? WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "related-view", live_peer,
                                                  "user-content-manager", content, nullptr))
                   : WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context,
                                                  "user-content-manager", content, nullptr));
  g_object_unref(content);
  if (options.keep_page_live && !live_peer) live_peer = view;
  rec->view = view;
  WebKitSettings* settings = webkit_web_view_get_settings(view);
  webkit_settings_set_enable_write_console_messages_to_stdout(settings, TRUE);
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  undo_font_zoom(view);
  if (options.transparent) {
    GdkRGBA clear{0, 0, 0, 0};
    webkit_web_view_set_background_color(view, &clear);
  }
  if (options.keep_page_live) {
    // X calls a window parked off-screen or under another fully obscured, and WebKit would then
    // throttle the page and drop its picture; a kept-live page must stay ready to show. Connected
    // before WebKit's own handlers, so that stopping the event here keeps it from them.
    auto keep_visible = +[](GtkWidget*, GdkEventVisibility* e, gpointer) -> gboolean {
      return e->state == GDK_VISIBILITY_FULLY_OBSCURED;
    };
    g_signal_connect(window, "visibility-notify-event", reinterpret_cast<GCallback>(keep_visible), nullptr);
    g_signal_connect(view, "visibility-notify-event", reinterpret_cast<GCallback>(keep_visible), nullptr);
  }
  if (options.native_surface) {
    // The page fills the overlay; the picture floats above it where the program puts it, and
    // the pointer passes through it to the page.
    GtkWidget* overlay = gtk_overlay_new();
    gtk_container_add(GTK_CONTAINER(overlay), GTK_WIDGET(view));
    GtkWidget* area = gtk_drawing_area_new();
    gtk_widget_set_halign(area, GTK_ALIGN_START);
    gtk_widget_set_valign(area, GTK_ALIGN_START);
    gtk_widget_set_no_show_all(area, TRUE);
    gtk_overlay_add_overlay(GTK_OVERLAY(overlay), area);
    gtk_overlay_set_overlay_pass_through(GTK_OVERLAY(overlay), area, TRUE);
    rec->surface = area;
    g_signal_connect(area, "draw", to_callback(+[](GtkWidget* widget, cairo_t* cr, gpointer data) -> gboolean {
                       auto* r = static_cast<WindowRec*>(data);
                       if (!r->picture || r->picture->width == 0 || r->picture->height == 0) return FALSE;
                       const auto& p = *r->picture;
                       cairo_surface_t* image = cairo_image_surface_create_for_data(
                           const_cast<std::uint8_t*>(p.bgrx.data()), CAIRO_FORMAT_RGB24, static_cast<int>(p.width),
                           static_cast<int>(p.height), static_cast<int>(p.width * 4));
                       const double scale = gtk_widget_get_scale_factor(widget);
                       cairo_surface_set_device_scale(image, scale, scale);
                       cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
                       cairo_set_source_surface(cr, image, 0, 0);
                       cairo_paint(cr);
                       cairo_surface_destroy(image);
                       auto shown = std::move(r->surface_shown);
                       r->surface_shown.clear();
                       for (auto& f : shown) f();
                       return TRUE;
                     }),
                     rec.get());
    g_signal_connect(overlay, "get-child-position",
                     to_callback(+[](GtkOverlay*, GtkWidget* child, GdkRectangle* place, gpointer data) -> gboolean {
                       auto* r = static_cast<WindowRec*>(data);
                       if (child != r->surface || !r->picture) return FALSE;
                       place->x = r->surface_x;
                       place->y = r->surface_y;
                       place->width = surface_extent(r->picture->width, child);
                       place->height = surface_extent(r->picture->height, child);
                       return TRUE;
                     }),
                     rec.get());
    gtk_container_add(GTK_CONTAINER(window), overlay);
  } else {
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  }

  // Navigation anywhere but the app origin is refused; so are new windows.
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
  // The page is the program, not a site: its own menu offers no back, forward, stop or reload (a
  // reload would drop a view's unsaved state). What is left, such as editing a text field, stays;
  // with nothing left no menu opens.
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
  g_signal_connect(view, "load-changed", to_callback([](WebKitWebView* v, WebKitLoadEvent event, gpointer data) {
                     // A new document starts without listeners.
                     if (event != WEBKIT_LOAD_COMMITTED) return;
                     auto* self = static_cast<AppImpl*>(data);
                     if (WindowRec* r = self->find_view(v)) r->listeners.clear();
                   }),
                   this);
  g_signal_connect(view, "web-process-terminated",
                   to_callback([](WebKitWebView* v, WebKitWebProcessTerminationReason reason, gpointer data) {
                     static_cast<AppImpl*>(data)->page_ended(v, reason);
                   }),
                   this);

  WindowRec* raw = rec.get();
  g_signal_connect(window, "delete-event", to_callback([](GtkWidget*, GdkEvent*, gpointer data) -> gboolean {
                     auto* r = static_cast<WindowRec*>(data);
                     std::string label = r->label;
                     auto* self = static_cast<AppImpl*>(g_object_get_data(G_OBJECT(r->window), "kelvo-app"));
                     self->request_close(label);
                     return TRUE;
                   }),
                   raw);
  g_object_set_data(G_OBJECT(window), "kelvo-app", this);
  g_signal_connect(window, "destroy", to_callback([](GtkWidget* widget, gpointer data) {
                     auto* self = static_cast<AppImpl*>(g_object_get_data(G_OBJECT(widget), "kelvo-app"));
                     self->on_destroyed(static_cast<WindowRec*>(data));
                   }),
                   raw);
  g_signal_connect(window, "configure-event", to_callback([](GtkWidget* widget, GdkEventConfigure* e, gpointer data) -> gboolean {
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
                   raw);
  auto focus_cb = +[](GtkWidget* widget, GdkEventFocus* e, gpointer data) -> gboolean {
    auto* r = static_cast<WindowRec*>(data);
    auto* self = static_cast<AppImpl*>(g_object_get_data(G_OBJECT(widget), "kelvo-app"));
    WindowEvent ev{WindowEventKind::Focused};
    ev.focused = e->in != 0;
    self->window_event(*r, ev);
    return FALSE;
  };
  g_signal_connect(window, "focus-in-event", reinterpret_cast<GCallback>(focus_cb), raw);
  g_signal_connect(window, "focus-out-event", reinterpret_cast<GCallback>(focus_cb), raw);

  windows[label] = std::move(rec);
  {
    std::lock_guard lock(labels_mutex);
    labels.insert(label);
  }
  std::string url = options.url;
  if (!url.empty() && url.front() == '/') url.erase(0, 1);
  raw->url = std::string(app_origin_slash) + url;
  webkit_web_view_load_uri(view, raw->url.c_str());
  gtk_widget_show(GTK_WIDGET(view));
  if (GtkWidget* holder = gtk_widget_get_parent(GTK_WIDGET(view)); holder != window) gtk_widget_show(holder);
  if (options.topmost && !options.keep_page_live) {
    // Before the first map: the window manager never sees it.
    gtk_widget_realize(window);
    gdk_window_set_override_redirect(gtk_widget_get_window(window), TRUE);
    // No window manager gives it the keyboard on a click, so the click takes it; before the
    // page's own handler, which ends the event.
    g_signal_connect(view, "button-press-event", G_CALLBACK(+[](GtkWidget* widget, GdkEvent*, gpointer) -> gboolean {
      with_x_window(gtk_widget_get_toplevel(widget),
                    [](::Display* d, ::Window x) { XSetInputFocus(d, x, RevertToParent, CurrentTime); });
      return FALSE;
    }), nullptr);
  }
  if (options.visible) {
    gtk_widget_show(window);
    if (options.focus) gtk_window_present(w);
  } else if (options.keep_page_live) {
    // Outside the window manager's hands (override-redirect): a managed window would be placed,
    // framed and stacked where the manager likes, so a parked one would land on the screen. The
    // program places it, stacks it and gives it the keyboard itself.
    gtk_widget_realize(window);
    gdk_window_set_override_redirect(gtk_widget_get_window(window), TRUE);
    gtk_widget_show(window);
    // A picture of its own (Composite), which the X server copies to the screen: what the window
    // shows can then be read while another window covers it. Redirected while parked, so that
    // the picture never starts as a copy of what is on the screen where it comes.
    with_x_window(window, [](::Display* d, ::Window w) { XCompositeRedirectWindow(d, w, CompositeRedirectAutomatic); });
  } else {
    gtk_widget_realize(window);
  }
  return Window(app, label);
}

}  // namespace fw
