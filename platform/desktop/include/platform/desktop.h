// The desktop of the tray and the user-interface programs: GTK 3 forced onto X11, top-level
// windows known by their class (WM_CLASS), close messages (WM_DELETE_WINDOW), message boxes and
// the notification icon.
#pragma once

#include <gtk/gtk.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace platform::desktop {

inline constexpr int kAnswerYes = 6;
inline constexpr int kAnswerNo = 7;

// Opens GTK on the X11 backend. false when no display can be opened.
bool Open(int* argc, char*** argv);

// Look-ups among the top-level windows of the display, and messages to them, over a connection
// of its own: each thread that looks up windows has its own finder.
class WindowFinder {
 public:
  // nullptr when the display cannot be opened.
  static std::unique_ptr<WindowFinder> Open();
  ~WindowFinder();
  WindowFinder(const WindowFinder&) = delete;
  WindowFinder& operator=(const WindowFinder&) = delete;

  // The window whose WM_CLASS class is windowClass, or 0.
  uint32_t Find(const std::string& windowClass);
  // Sends the window a close message; returns once the display server has taken it. false when
  // no such window exists.
  bool SendClose(const std::string& windowClass);
  // Restores the window and makes it the active one (raises and maps it where no window manager
  // runs). false when no such window exists.
  bool BringForward(const std::string& windowClass);

 private:
  struct Connection;
  explicit WindowFinder(std::unique_ptr<Connection> connection);
  std::unique_ptr<Connection> m_connection;
};

// A realised top-level window whose WM_CLASS is windowClass (name and class); a close message
// calls onClose and leaves the window to it. Not shown.
GtkWidget* CreateClassWindow(const std::string& windowClass, const std::string& title, std::function<void()> onClose);

// SIGTERM and SIGINT call onClose from the main loop, as a close message would.
void CloseOnTerminateSignals(std::function<void()> onClose);

// A warning box with Yes and No, titled title, kept above others when keepAbove, in a window
// group of its own so that messages to the program's other windows still arrive while it runs
// its nested loop. Answers kAnswerYes, kAnswerNo, or 0 when it was closed.
int AskYesNo(const std::string& text, const std::string& title, bool keepAbove);
// Answers the open boxes titled title with No; false when none is open.
bool AnswerOpenBoxesNo(const std::string& title);

struct MenuEntry {
  uint32_t id;
  std::string text;
};

// The program's icon in the notification area: a StatusNotifier item when a watcher owns
// "org.kde.StatusNotifierWatcher" on the session bus, else an XEmbed tray icon.
class NotificationIcon {
 public:
  struct Handlers {
    std::function<void(uint32_t mouseMessage)> mouse;  // 0x201 left down, 0x203 double-click, 0x204 right down
    std::function<void(uint32_t id)> menuChosen;       // after the menu has closed
    std::function<void()> hostAppeared;                // a notification area (re)appeared
  };

  NotificationIcon(std::string id, Handlers handlers);
  ~NotificationIcon();
  NotificationIcon(const NotificationIcon&) = delete;
  NotificationIcon& operator=(const NotificationIcon&) = delete;

  // The menu that a StatusNotifier host shows, and that PopupMenu shows for an XEmbed icon.
  void SetMenu(std::vector<MenuEntry> menu);
  // Adds the icon, or changes it when it is there. A missing file leaves an empty image.
  bool Show(const std::string& iconFile, const std::string& tip);
  bool Remove();
  bool UsesStatusNotifier() const;
  // The menu at the pointer (XEmbed; a StatusNotifier host shows its own).
  void PopupMenu();

 private:
  struct State;
  std::unique_ptr<State> m_state;
};

// The double-click time of the desktop's settings ("gtk-double-click-time"), in ms.
uint32_t DoubleClickTime();

}  // namespace platform::desktop
