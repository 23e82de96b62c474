// The program's picture painted over a window's page (Window::show_surface): the newest request
// per window waits for the main thread, which sizes, places and shows the drawing area.
#include "framework/app.h"

#include <gtk/gtk.h>

#include <cmath>
#include <iterator>
#include <mutex>

#include "framework/app_impl.h"

namespace fw {

namespace {

// The picture's size in the widget's logical pixels, at least one.
int surface_extent(std::uint32_t physical, GtkWidget* widget) {
  return std::max(1, static_cast<int>(std::ceil(physical / static_cast<double>(gtk_widget_get_scale_factor(widget)))));
}

}  // namespace

GtkWidget* surface_overlay(WindowRec& rec) {
  // The page fills the overlay; the picture floats above it where the program puts it, and
  // the pointer passes through it to the page.
  GtkWidget* overlay = gtk_overlay_new();
  gtk_container_add(GTK_CONTAINER(overlay), GTK_WIDGET(rec.view));
  GtkWidget* area = gtk_drawing_area_new();
  gtk_widget_set_halign(area, GTK_ALIGN_START);
  gtk_widget_set_valign(area, GTK_ALIGN_START);
  gtk_widget_set_no_show_all(area, TRUE);
  gtk_overlay_add_overlay(GTK_OVERLAY(overlay), area);
  gtk_overlay_set_overlay_pass_through(GTK_OVERLAY(overlay), area, TRUE);
  rec.surface = area;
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
                   &rec);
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
                   &rec);
  return overlay;
}

void AppImpl::update_surface(const std::string& label, SurfaceUpdate update) {
  bool wake = false;
  {
    std::lock_guard lock(surface_mutex);
    auto [it, fresh] = surface_updates.try_emplace(label);
    if (!update.hide && !it->second.hide)
      update.shown.insert(update.shown.begin(), std::make_move_iterator(it->second.shown.begin()),
                          std::make_move_iterator(it->second.shown.end()));
    it->second = std::move(update);
    wake = fresh;
  }
  if (wake) post([this, label] { apply_surface(label); });
}

void AppImpl::apply_surface(const std::string& label) {
  SurfaceUpdate update;
  {
    std::lock_guard lock(surface_mutex);
    auto it = surface_updates.find(label);
    if (it == surface_updates.end()) return;
    update = std::move(it->second);
    surface_updates.erase(it);
  }
  WindowRec* r = find(label);
  if (!r || !r->surface || r->destroying) return;
  if (update.hide || !update.picture) {
    gtk_widget_hide(r->surface);
    r->picture.reset();
    r->surface_shown.clear();
    return;
  }
  const bool moved = !r->picture || update.x != r->surface_x || update.y != r->surface_y ||
                     update.picture->width != r->picture->width || update.picture->height != r->picture->height;
  r->picture = std::move(update.picture);
  r->surface_x = update.x;
  r->surface_y = update.y;
  for (auto& f : update.shown) r->surface_shown.push_back(std::move(f));
  if (moved) {
    // Aligned to the start, a widget gets no more than it asks for.
    gtk_widget_set_size_request(r->surface, surface_extent(r->picture->width, r->surface),
                                surface_extent(r->picture->height, r->surface));
    gtk_widget_queue_resize(r->surface);
  }
  const bool was_visible = gtk_widget_get_visible(r->surface);
  gtk_widget_show(r->surface);
  // The web view's own X window may have been stacked above the picture's since it was last up.
  if (!was_visible)
    if (GdkWindow* above = gtk_widget_get_parent_window(r->surface)) gdk_window_raise(above);
  gtk_widget_queue_draw(r->surface);
}

void Window::show_surface(std::int32_t x, std::int32_t y, std::shared_ptr<const SurfacePicture> picture,
                          std::function<void()> shown) const {
  SurfaceUpdate update;
  update.x = x;
  update.y = y;
  update.picture = std::move(picture);
  if (shown) update.shown.push_back(std::move(shown));
  app_->impl().update_surface(label_, std::move(update));
}

void Window::hide_surface() const {
  SurfaceUpdate update;
  update.hide = true;
  app_->impl().update_surface(label_, std::move(update));
}

}  // namespace fw
