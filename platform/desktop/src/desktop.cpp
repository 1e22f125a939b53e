/*
 * Implements the GTK side of the desktop layer. Open restricts GDK to X11 before initialising, and
 * CreateClassWindow stamps the X11 class hint onto a realised window so WindowFinder can locate it
 * by class. Close requests, from the window manager or from SIGTERM and SIGINT, are routed to
 * heap-held std::function handlers that GLib frees when their signal or source goes away. AskYesNo
 * records each running dialog in a process-wide list so that AnswerOpenBoxesNo can end them from
 * elsewhere in the main loop.
 */
#include "platform/desktop.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <gdk/gdkx.h>
#include <glib-unix.h>
#include <signal.h>

#include <algorithm>

namespace platform::desktop {
namespace {

using CloseHandler = std::function<void()>;

// Destroy notifier for every CloseHandler handed to GLib; it runs once, when the signal connection
// or source is removed.
void FreeHandler(gpointer data) { delete static_cast<CloseHandler*>(data); }

gboolean OnDelete(GtkWidget*, GdkEvent*, gpointer data) {
  (*static_cast<CloseHandler*>(data))();
  // Returning TRUE stops GTK's default handling, which would destroy the window.
  return TRUE;  // the handler decides whether the window goes
}

gboolean OnSignal(gpointer data) {
  (*static_cast<CloseHandler*>(data))();
  // Keeps the signal source installed, so every later SIGTERM or SIGINT calls the handler again.
  return G_SOURCE_CONTINUE;
}

// The boxes that AskYesNo runs now, innermost last.
std::vector<GtkWidget*>& OpenBoxes() {
  static std::vector<GtkWidget*> boxes;
  return boxes;
}

}  // namespace

// GTK and the libraries below it keep caches for the life of the process (type system, fonts,
// themes); a leak check at exit should report only ours.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libfontconfig.so\nleak:libgtk-3.so\nleak:libgdk-3.so\nleak:libglib-2.0.so\n"
         "leak:libgobject-2.0.so\nleak:libgio-2.0.so\nleak:libpango\nleak:libcairo.so\n"
         "leak:libharfbuzz.so\nleak:libayatana\nleak:libdbusmenu\nleak:libX11.so\nleak:libgdk_pixbuf\n";
}

// Stops the leak report from listing which suppressions matched.
extern "C" const char* __lsan_default_options() { return "print_suppressions=0"; }

bool Open(int* argc, char*** argv) {
  gdk_set_allowed_backends("x11");
  return gtk_init_check(argc, argv);
}

GtkWidget* CreateClassWindow(const std::string& windowClass, const std::string& title, std::function<void()> onClose) {
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), title.c_str());
  g_signal_connect_data(window, "delete-event", G_CALLBACK(OnDelete), new CloseHandler(std::move(onClose)),
                        [](gpointer data, GClosure*) { FreeHandler(data); }, GConnectFlags{});
  // The window is realised first so that its X11 window exists for XSetClassHint. The copy in name
  // supplies the non-const char* that XClassHint fields take.
  gtk_widget_realize(window);
  GdkWindow* gdkWindow = gtk_widget_get_window(window);
  std::string name = windowClass;
  XClassHint hint{name.data(), name.data()};
  XSetClassHint(gdk_x11_display_get_xdisplay(gdk_window_get_display(gdkWindow)), gdk_x11_window_get_xid(gdkWindow),
                &hint);
  return window;
}

void CloseOnTerminateSignals(std::function<void()> onClose) {
  auto* handler = new CloseHandler(std::move(onClose));
  g_unix_signal_add_full(G_PRIORITY_DEFAULT, SIGTERM, OnSignal, handler, FreeHandler);
  // Each signal source gets its own copy of the handler, because each one frees its data when it
  // is removed.
  g_unix_signal_add_full(G_PRIORITY_DEFAULT, SIGINT, OnSignal, new CloseHandler(*handler), FreeHandler);
}

int AskYesNo(const std::string& text, const std::string& title, bool keepAbove) {
  GtkWidget* box = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_WARNING, GTK_BUTTONS_YES_NO, "%s",
                                          text.c_str());
  gtk_window_set_title(GTK_WINDOW(box), title.c_str());
  gtk_window_set_keep_above(GTK_WINDOW(box), keepAbove);
  GtkWindowGroup* group = gtk_window_group_new();
  gtk_window_group_add_window(group, GTK_WINDOW(box));
  OpenBoxes().push_back(box);
  // Runs a nested main loop until a response arrives. Closing the box gives a response other than
  // Yes or No, which is answered as 0.
  int response = gtk_dialog_run(GTK_DIALOG(box));
  std::erase(OpenBoxes(), box);
  gtk_widget_destroy(box);
  g_object_unref(group);
  if (response == GTK_RESPONSE_YES) return kAnswerYes;
  if (response == GTK_RESPONSE_NO) return kAnswerNo;
  return 0;
}

bool AnswerOpenBoxesNo(const std::string& title) {
  bool answered = false;
  // Iterates over a copy so the loop stays valid if the list changes while responses are
  // delivered. A box only leaves the list when its own gtk_dialog_run returns.
  for (GtkWidget* box : std::vector<GtkWidget*>(OpenBoxes())) {
    if (title != gtk_window_get_title(GTK_WINDOW(box))) continue;
    gtk_dialog_response(GTK_DIALOG(box), GTK_RESPONSE_NO);
    answered = true;
  }
  return answered;
}

uint32_t DoubleClickTime() {
  gint time = 400;
  g_object_get(gtk_settings_get_default(), "gtk-double-click-time", &time, nullptr);
  return static_cast<uint32_t>(time);
}

}  // namespace platform::desktop
