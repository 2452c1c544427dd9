#include "desktop/pickers.h"

#include <gtk/gtk.h>

#include "desktop/bridge.h"

namespace cuebolt::desktop {

namespace {

// The media filter matches extensions in any letter case ("CLIP.MOV" too), which
// GTK's own patterns do not.
gboolean mediaFilter(const GtkFileFilterInfo* info, gpointer) {
  return info->filename && isMediaName(info->filename) ? TRUE : FALSE;
}

GtkWidget* dialog(GtkWindow* owner, const char* title, GtkFileChooserAction action, const char* accept) {
  GtkWidget* d = gtk_file_chooser_dialog_new(title, owner, action, "_Hủy", GTK_RESPONSE_CANCEL, accept,
                                             GTK_RESPONSE_ACCEPT, nullptr);
  gtk_window_set_modal(GTK_WINDOW(d), TRUE);
  gtk_file_chooser_set_local_only(GTK_FILE_CHOOSER(d), TRUE);
  gtk_dialog_set_default_response(GTK_DIALOG(d), GTK_RESPONSE_ACCEPT);
  // Closing the window ends an open dialog with it; the reference keeps the dialog
  // object valid until its caller is done with it.
  gtk_window_set_destroy_with_parent(GTK_WINDOW(d), TRUE);
  g_object_ref(d);
  return d;
}

// The local path of a chosen file; empty for one that has none.
std::string localPath(GFile* f) {
  char* p = g_file_get_path(f);
  std::string s = p ? p : "";
  g_free(p);
  return s;
}

}  // namespace

std::vector<std::string> pickFiles(GtkWindow* owner) {
  GtkWidget* d = dialog(owner, kFilesTitle, GTK_FILE_CHOOSER_ACTION_OPEN, "_Mở");
  gtk_file_chooser_set_select_multiple(GTK_FILE_CHOOSER(d), TRUE);

  GtkFileFilter* media = gtk_file_filter_new();
  gtk_file_filter_set_name(media, "Video / ảnh / âm thanh");
  gtk_file_filter_add_custom(media, GTK_FILE_FILTER_FILENAME, mediaFilter, nullptr, nullptr);
  gtk_file_chooser_add_filter(GTK_FILE_CHOOSER(d), media);  // the first one is shown first
  GtkFileFilter* all = gtk_file_filter_new();
  gtk_file_filter_set_name(all, "Tất cả file");
  gtk_file_filter_add_pattern(all, "*");
  gtk_file_chooser_add_filter(GTK_FILE_CHOOSER(d), all);

  std::vector<std::string> paths;
  if (gtk_dialog_run(GTK_DIALOG(d)) == GTK_RESPONSE_ACCEPT) {
    GSList* files = gtk_file_chooser_get_files(GTK_FILE_CHOOSER(d));
    for (GSList* f = files; f; f = f->next) {
      std::string p = localPath(G_FILE(f->data));
      if (p.empty()) {  // one of them is not a local file: no answer at all
        paths.clear();
        break;
      }
      paths.push_back(std::move(p));
    }
    g_slist_free_full(files, g_object_unref);
  }
  gtk_widget_destroy(d);
  g_object_unref(d);
  return paths;
}

std::string pickFolder(GtkWindow* owner) {
  GtkWidget* d = dialog(owner, kFolderTitle, GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, "_Chọn");
  std::string path;
  if (gtk_dialog_run(GTK_DIALOG(d)) == GTK_RESPONSE_ACCEPT) {
    GFile* f = gtk_file_chooser_get_file(GTK_FILE_CHOOSER(d));
    if (f) {
      path = localPath(f);
      g_object_unref(f);
    }
  }
  gtk_widget_destroy(d);
  g_object_unref(d);
  return path;
}

}  // namespace cuebolt::desktop
