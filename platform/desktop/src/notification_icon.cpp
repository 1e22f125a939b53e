/*
 * Shows the program's icon in the notification area, choosing once, at the first Show, between an
 * AppIndicator item (when a StatusNotifier watcher owns its bus name) and a deprecated
 * GtkStatusIcon. State holds the chosen backend, the menu entries and the handlers; signal
 * callbacks receive a pointer to that State, so it must outlive the icon it drives. Menu choices
 * and mouse buttons are turned into numeric ids and message codes for the handlers. For each
 * backend, the first appearance of a host only records that it was seen; later appearances are
 * reported through hostAppeared. Remove tears the backend down so that a later Show chooses again.
 */
#include <libayatana-appindicator/app-indicator.h>

#include <cstdlib>
#include <filesystem>

#include "platform/desktop.h"

namespace platform::desktop {
namespace {

constexpr char kWatcherName[] = "org.kde.StatusNotifierWatcher";
constexpr uint32_t kLeftDown = 0x201;
constexpr uint32_t kLeftDoubleClick = 0x203;
constexpr uint32_t kRightDown = 0x204;

// Only a session bus that the environment names is asked: nothing is started to find one.
bool WatcherHasOwner() {
  // Without DBUS_SESSION_BUS_ADDRESS the function answers false immediately, so the tray icon is
  // used.
  if (std::getenv("DBUS_SESSION_BUS_ADDRESS") == nullptr) return false;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (bus == nullptr) return false;
  // NameHasOwner is called with a 2 s timeout; no reply, an error, or a timeout all leave owned
  // FALSE.
  GVariant* reply = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                "org.freedesktop.DBus", "NameHasOwner", g_variant_new("(s)", kWatcherName),
                                                G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr);
  gboolean owned = FALSE;
  if (reply) {
    g_variant_get(reply, "(b)", &owned);
    g_variant_unref(reply);
  }
  g_object_unref(bus);
  return owned;
}

// One menu item's choice: a pointer to the State's menuChosen handler, plus the entry id passed to
// it.
struct MenuChoice {
  std::function<void(uint32_t)>* chosen;
  uint32_t id;
};

// The choice is delivered once the menu has closed, as a posted command.
void OnMenuItem(GtkMenuItem*, gpointer data) {
  auto* choice = static_cast<MenuChoice*>(data);
  g_idle_add_full(G_PRIORITY_DEFAULT_IDLE,
                  [](gpointer posted) -> gboolean {
                    auto* c = static_cast<MenuChoice*>(posted);
                    if (*c->chosen) (*c->chosen)(c->id);
                    return G_SOURCE_REMOVE;
                  },
                  new MenuChoice(*choice), [](gpointer posted) { delete static_cast<MenuChoice*>(posted); });
}

}  // namespace

struct NotificationIcon::State {
  std::string id;
  Handlers handlers;
  std::vector<MenuEntry> menu;
  GtkStatusIcon* statusIcon = nullptr;
  AppIndicator* indicator = nullptr;
  GtkWidget* shownMenu = nullptr;
  bool embeddedBefore = false;
  bool watcherSeen = false;
  guint watch = 0;

  // Builds a new GtkMenu from the current entries. Each item owns a MenuChoice that is deleted
  // when its activate connection goes away.
  GtkWidget* BuildMenu() {
    GtkWidget* widget = gtk_menu_new();
    for (const MenuEntry& entry : menu) {
      GtkWidget* item = gtk_menu_item_new_with_label(entry.text.c_str());
      g_signal_connect_data(item, "activate", G_CALLBACK(OnMenuItem), new MenuChoice{&handlers.menuChosen, entry.id},
                            [](gpointer data, GClosure*) { delete static_cast<MenuChoice*>(data); }, GConnectFlags{});
      gtk_menu_shell_append(GTK_MENU_SHELL(widget), item);
    }
    gtk_widget_show_all(widget);
    return widget;
  }

  void ReplaceShownMenu(GtkWidget* widget) {
    // Destroying the previous popup also frees the MenuChoice data of its items.
    if (shownMenu) gtk_widget_destroy(shownMenu);
    shownMenu = widget;
  }

  static gboolean OnButton(GtkStatusIcon*, GdkEventButton* event, gpointer data) {
    auto* state = static_cast<State*>(data);
    uint32_t message = 0;
    // GDK reports a double-click as two button presses followed by a GDK_2BUTTON_PRESS, so the
    // handler sees kLeftDown twice before kLeftDoubleClick. Other buttons and event types give no
    // message.
    if (event->button == 1 && event->type == GDK_BUTTON_PRESS) message = kLeftDown;
    if (event->button == 1 && event->type == GDK_2BUTTON_PRESS) message = kLeftDoubleClick;
    if (event->button == 3 && event->type == GDK_BUTTON_PRESS) message = kRightDown;
    if (message != 0 && state->handlers.mouse) state->handlers.mouse(message);
    // TRUE stops any further handling of the press.
    return TRUE;
  }

  // A tray icon embedded again after losing its host: a new notification area.
  static void OnEmbedded(GObject* icon, GParamSpec*, gpointer data) {
    auto* state = static_cast<State*>(data);
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    bool embedded = gtk_status_icon_is_embedded(GTK_STATUS_ICON(icon));
    G_GNUC_END_IGNORE_DEPRECATIONS
    if (!embedded) return;
    if (state->embeddedBefore && state->handlers.hostAppeared) state->handlers.hostAppeared();
    // The first embedding is the icon's initial placement and is not reported. Remove clears the
    // flag, so a new icon starts over.
    state->embeddedBefore = true;
  }

  static void OnWatcherAppeared(GDBusConnection*, const gchar*, const gchar*, gpointer data) {
    auto* state = static_cast<State*>(data);
    // GLib calls this on watch start when the name already has an owner, which only sets
    // watcherSeen; a later reappearance of the watcher is reported through hostAppeared.
    if (state->watcherSeen && state->indicator && state->handlers.hostAppeared) state->handlers.hostAppeared();
    state->watcherSeen = true;
  }
};

NotificationIcon::NotificationIcon(std::string id, Handlers handlers) : m_state(std::make_unique<State>()) {
  m_state->id = std::move(id);
  m_state->handlers = std::move(handlers);
}

NotificationIcon::~NotificationIcon() {
  // Remove runs first to drop both backends; then any popup menu still held is destroyed.
  Remove();
  m_state->ReplaceShownMenu(nullptr);
}

// Only menus built afterwards use the new entries: later popups, or an indicator created by a
// later first Show.
void NotificationIcon::SetMenu(std::vector<MenuEntry> menu) { m_state->menu = std::move(menu); }

bool NotificationIcon::UsesStatusNotifier() const { return m_state->indicator != nullptr; }

bool NotificationIcon::Show(const std::string& iconFile, const std::string& tip) {
  State& s = *m_state;
  if (!s.statusIcon && !s.indicator) {
    if (WatcherHasOwner()) {
      // The icon is set below, by Show, from iconFile.
      s.indicator = app_indicator_new(s.id.c_str(), "", APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
      app_indicator_set_menu(s.indicator, GTK_MENU(s.BuildMenu()));
      // The watch gets &s, so the State must stay alive until Remove unwatches the name.
      s.watch = g_bus_watch_name(G_BUS_TYPE_SESSION, kWatcherName, G_BUS_NAME_WATCHER_FLAGS_NONE,
                                 State::OnWatcherAppeared, nullptr, &s, nullptr);
    } else {
      G_GNUC_BEGIN_IGNORE_DEPRECATIONS
      s.statusIcon = gtk_status_icon_new();
      gtk_status_icon_set_name(s.statusIcon, s.id.c_str());
      G_GNUC_END_IGNORE_DEPRECATIONS
      g_signal_connect(s.statusIcon, "button-press-event", G_CALLBACK(State::OnButton), &s);
      g_signal_connect(s.statusIcon, "notify::embedded", G_CALLBACK(State::OnEmbedded), &s);
    }
  }
  if (s.indicator) {
    // The indicator takes a theme folder and an icon name, so the file is split into its parent
    // and stem, e.g. "/opt/app/icons/tray.png" gives "/opt/app/icons" and "tray".
    std::filesystem::path path(iconFile);
    app_indicator_set_icon_theme_path(s.indicator, path.parent_path().c_str());
    app_indicator_set_icon_full(s.indicator, path.stem().c_str(), tip.c_str());
    app_indicator_set_title(s.indicator, tip.c_str());
    app_indicator_set_status(s.indicator, APP_INDICATOR_STATUS_ACTIVE);
    return true;
  }
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  gtk_status_icon_set_from_file(s.statusIcon, iconFile.c_str());
  gtk_status_icon_set_tooltip_text(s.statusIcon, tip.c_str());
  gtk_status_icon_set_visible(s.statusIcon, TRUE);
  G_GNUC_END_IGNORE_DEPRECATIONS
  return true;
}

bool NotificationIcon::Remove() {
  State& s = *m_state;
  // The watch ends first so that no OnWatcherAppeared call arrives for a State without an
  // indicator.
  if (s.watch != 0) g_bus_unwatch_name(s.watch);
  s.watch = 0;
  // true only when there was an icon of either kind to remove.
  bool removed = s.indicator || s.statusIcon;
  if (s.indicator) {
    app_indicator_set_status(s.indicator, APP_INDICATOR_STATUS_PASSIVE);
    g_object_unref(s.indicator);
    s.indicator = nullptr;
  }
  if (s.statusIcon) {
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    gtk_status_icon_set_visible(s.statusIcon, FALSE);
    G_GNUC_END_IGNORE_DEPRECATIONS
    g_object_unref(s.statusIcon);
    s.statusIcon = nullptr;
  }
  s.embeddedBefore = false;
  return removed;
}

void NotificationIcon::PopupMenu() {
  // With no menu entries, nothing pops up.
  if (m_state->menu.empty()) return;
  GtkWidget* menu = m_state->BuildMenu();
  m_state->ReplaceShownMenu(menu);
  // Placed by the icon, which also works from a timer, where no click event is at hand.
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  gtk_menu_popup(GTK_MENU(menu), nullptr, nullptr, gtk_status_icon_position_menu, m_state->statusIcon, 0,
                 gtk_get_current_event_time());
  G_GNUC_END_IGNORE_DEPRECATIONS
}

}  // namespace platform::desktop
