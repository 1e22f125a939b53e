/*
 * Implements the tray's desktop on GTK by turning each desktop event into a window message that
 * Deliver passes to the proc given to CreateTrayWindow. Window-close requests, termination
 * signals, icon clicks, menu choices, a new notification host and timer ticks all reach the proc
 * this way, and Deliver drops them while no proc is set. Timers are GLib sources kept by id in
 * m_timers. Each source owns a heap TimerTick that its destroy notify frees. Window look-ups use
 * the Finder made in the constructor, and OpenWindowFinder makes a separate one for another
 * thread.
 */
#include "TrayDesktopGtk.h"

#include <sys/wait.h>

#include "HVBotAlertTray.h"
#include "platform/process.h"
#include "platform/text.h"

class CGtkTrayDesktop::Finder : public CWindowFinder {
 public:
  explicit Finder(std::unique_ptr<platform::desktop::WindowFinder> finder) : m_finder(std::move(finder)) {}
  bool WindowExists(const char* windowClass) override { return m_finder->Find(windowClass) != 0; }
  bool SendClose(const char* windowClass) override { return m_finder->SendClose(windowClass); }
  // BringForward is not part of CWindowFinder, so it is reached only through the concrete Finder.
  bool BringForward(const char* windowClass) { return m_finder->BringForward(windowClass); }

 private:
  std::unique_ptr<platform::desktop::WindowFinder> m_finder;
};

struct CGtkTrayDesktop::TimerTick {
  CGtkTrayDesktop* desktop;
  uint32_t id;
};

CGtkTrayDesktop::CGtkTrayDesktop() {
  // When the display cannot be opened, m_finder stays null and Ready() is false. Windows,
  // PostClose and BringForward dereference it, so they need Ready() first.
  if (auto finder = platform::desktop::WindowFinder::Open()) m_finder = std::make_unique<Finder>(std::move(finder));
}

CGtkTrayDesktop::~CGtkTrayDesktop() {
  // Removing each remaining source stops later ticks from reaching this object, and it runs each
  // source's notify that frees its TimerTick.
  for (const auto& [id, source] : m_timers) g_source_remove(source);
}

void CGtkTrayDesktop::Deliver(uint32_t message, uintptr_t wParam, intptr_t lParam) {
  // Messages that arrive before CreateTrayWindow or after DestroyTrayWindow are dropped here.
  if (m_proc) m_proc->WndProc(message, wParam, lParam);
}

bool CGtkTrayDesktop::CreateTrayWindow(const char* windowClass, const std::u16string& title, CTrayWindowProc& proc) {
  m_proc = &proc;
  m_window = platform::desktop::CreateClassWindow(windowClass, platform::Utf16ToUtf8(title),
                                                  [this] { Deliver(WM_CLOSE, 0, 0); });
  if (m_window == nullptr) return false;
  platform::desktop::CloseOnTerminateSignals([this] { Deliver(WM_CLOSE, 0, 0); });
  // The icon's own window is named after the program, so that it never passes for the tray window.
  m_icon = std::make_unique<platform::desktop::NotificationIcon>(
      "CorvaneTray", platform::desktop::NotificationIcon::Handlers{
                       .mouse = [this](uint32_t mouse) { Deliver(kTrayCallbackMessage, kTrayIconId, mouse); },
                       .menuChosen = [this](uint32_t id) { Deliver(WM_COMMAND, id, 0); },
                       .hostAppeared = [this] { Deliver(kTaskbarCreated, 0, 0); }});
  // WM_CREATE comes only after the window and icon exist, so its handler can already call
  // NotifyIcon and SetMenu.
  Deliver(WM_CREATE, 0, 0);
  return true;
}

void CGtkTrayDesktop::DestroyTrayWindow() {
  // A second call returns here, so WM_DESTROY is delivered once.
  if (m_window == nullptr) return;
  gtk_widget_destroy(m_window);
  m_window = nullptr;
  // WM_DESTROY reaches the proc before it is cleared. gtk_main_quit then ends RunMessageLoop.
  Deliver(WM_DESTROY, 0, 0);
  m_proc = nullptr;
  gtk_main_quit();
}

void CGtkTrayDesktop::PostCloseToTray() {
  g_idle_add(
      [](gpointer data) -> gboolean {
        // The close runs later from the main loop rather than inside the caller. Returning
        // G_SOURCE_REMOVE makes it run once.
        static_cast<CGtkTrayDesktop*>(data)->Deliver(WM_CLOSE, 0, 0);
        return G_SOURCE_REMOVE;
      },
      this);
}

int CGtkTrayDesktop::RunMessageLoop() {
  gtk_main();
  // Always 0, because gtk_main gives no quit value.
  return 0;
}

bool CGtkTrayDesktop::NotifyIcon(int operation, const std::string& iconFile, const std::u16string& tip) {
  if (!m_icon) return false;
  // NIM_ADD and NIM_MODIFY both show or update the icon with its file and tip.
  if (operation == NIM_DELETE) return m_icon->Remove();
  return m_icon->Show(iconFile, platform::Utf16ToUtf8(tip));
}

void CGtkTrayDesktop::SetMenu(const std::vector<CMenuItem>& items) {
  std::vector<platform::desktop::MenuEntry> menu;
  for (const CMenuItem& item : items) menu.push_back({item.id, platform::Utf16ToUtf8(item.text)});
  if (m_icon) m_icon->SetMenu(std::move(menu));
}

void CGtkTrayDesktop::ShowContextMenu(const std::vector<CMenuItem>& items) {
  // The popup replaces the standing menu with these items, so later choices map to these ids.
  SetMenu(items);
  if (m_icon) m_icon->PopupMenu();
}

uint32_t CGtkTrayDesktop::DoubleClickTime() { return platform::desktop::DoubleClickTime(); }

void CGtkTrayDesktop::SetTimer(uint32_t id, uint32_t periodMs) {
  // Killing first replaces a running timer of the same id. For example, SetTimer(1, 1000) then
  // SetTimer(1, 500) leaves one source ticking every 500 ms.
  KillTimer(id);
  m_timers[id] = g_timeout_add_full(
      G_PRIORITY_DEFAULT, periodMs,
      [](gpointer data) -> gboolean {
        auto* tick = static_cast<TimerTick*>(data);
        tick->desktop->Deliver(WM_TIMER, tick->id, 0);
        // The tick repeats until KillTimer removes it.
        return G_SOURCE_CONTINUE;
      },
      new TimerTick{this, id}, [](gpointer data) { delete static_cast<TimerTick*>(data); });
}

void CGtkTrayDesktop::KillTimer(uint32_t id) {
  auto found = m_timers.find(id);
  if (found == m_timers.end()) return;
  g_source_remove(found->second);
  m_timers.erase(found);
}

int CGtkTrayDesktop::MessageBox(const std::u16string& text, const std::u16string& caption, bool topmost) {
  return platform::desktop::AskYesNo(platform::Utf16ToUtf8(text), platform::Utf16ToUtf8(caption), topmost);
}

bool CGtkTrayDesktop::AnswerPromptNo(const std::u16string& caption) {
  return platform::desktop::AnswerOpenBoxesNo(platform::Utf16ToUtf8(caption));
}

CWindowFinder& CGtkTrayDesktop::Windows() { return *m_finder; }

bool CGtkTrayDesktop::PostClose(const char* windowClass) { return m_finder->SendClose(windowClass); }

bool CGtkTrayDesktop::BringForward(const char* windowClass) { return m_finder->BringForward(windowClass); }

std::unique_ptr<CWindowFinder> CGtkTrayDesktop::OpenWindowFinder() {
  auto finder = platform::desktop::WindowFinder::Open();
  if (!finder) return nullptr;
  return std::make_unique<Finder>(std::move(finder));
}

uint32_t CGtkTrayDesktop::StartProgram(const std::string& programPath, const std::string& commandLine, pid_t* pid) {
  return platform::LaunchProcess(programPath, commandLine, platform::LaunchOptions{}, pid);
}

// waitpid with WNOHANG answers 0 while the child runs, its pid once it has ended (reaping it), and
// -1 when it is no child of ours, so the last two give false.
bool CGtkTrayDesktop::ProgramRunning(pid_t pid) { return ::waitpid(pid, nullptr, WNOHANG) == 0; }
