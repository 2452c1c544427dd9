/*
 * Builds a list of square icons from kIconSizes and hands it to a GTK window. An embedded PNG is
 * decoded once and scaled to each size; if it is empty or fails to decode, a vector mark is drawn
 * afresh per size. A size that yields no pixbuf is skipped.
 */
#include "desktop/icon.h"

#include <cairo.h>
#include <gtk/gtk.h>

#include "desktop/logo.h"

namespace cuebolt::desktop {

namespace {

// The logo of the page files, when the program was built with one.
GdkPixbuf* loadLogo() {
  if (kLogoPng.empty()) return nullptr;
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
  GdkPixbuf* logo = nullptr;
  if (gdk_pixbuf_loader_write(loader, kLogoPng.data(), kLogoPng.size(), nullptr) &&
      gdk_pixbuf_loader_close(loader, nullptr)) {
    logo = gdk_pixbuf_loader_get_pixbuf(loader);
    // The loader owns the pixbuf, so this reference keeps it alive past the loader's release; the
    // caller must drop it.
    if (logo) g_object_ref(logo);
  }
  g_object_unref(loader);
  return logo;
}

// Without the logo: the brand's bolt on a rounded square, drawn at the size asked.
GdkPixbuf* drawMark(int size) {
  cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, size, size);
  cairo_t* cr = cairo_create(s);
  double r = size * 0.2, n = size;
  cairo_new_sub_path(cr);
  // Cairo joins consecutive arcs with straight lines, which form the sides. At size 64, r is 12.8
  // and the top edge runs from x 12.8 to 51.2.
  cairo_arc(cr, n - r, r, r, -G_PI / 2, 0);
  cairo_arc(cr, n - r, n - r, r, 0, G_PI / 2);
  cairo_arc(cr, r, n - r, r, G_PI / 2, G_PI);
  cairo_arc(cr, r, r, r, G_PI, 3 * G_PI / 2);
  cairo_close_path(cr);
  cairo_set_source_rgb(cr, 0.09, 0.15, 0.27);
  cairo_fill(cr);
  const double bolt[][2] = {{0.58, 0.10}, {0.26, 0.56}, {0.47, 0.56}, {0.40, 0.90}, {0.74, 0.42}, {0.53, 0.42}};
  cairo_move_to(cr, bolt[0][0] * n, bolt[0][1] * n);
  for (const auto& p : bolt) cairo_line_to(cr, p[0] * n, p[1] * n);
  cairo_close_path(cr);
  cairo_set_source_rgb(cr, 1.0, 0.78, 0.16);
  cairo_fill(cr);
  cairo_destroy(cr);
  GdkPixbuf* pb = gdk_pixbuf_get_from_surface(s, 0, 0, size, size);
  cairo_surface_destroy(s);
  return pb;
}

}  // namespace

void setWindowIcon(GtkWindow* w) {
  GdkPixbuf* logo = loadLogo();
  GList* icons = nullptr;
  for (int size : kIconSizes) {
    GdkPixbuf* pb = logo ? gdk_pixbuf_scale_simple(logo, size, size, GDK_INTERP_HYPER) : drawMark(size);
    if (pb) icons = g_list_append(icons, pb);
  }
  gtk_window_set_icon_list(w, icons);
  // The window holds its own references, so the list and ours both go.
  g_list_free_full(icons, g_object_unref);
  if (logo) g_object_unref(logo);
}

}  // namespace cuebolt::desktop
