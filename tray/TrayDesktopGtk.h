// The tray's desktop on GTK 3: its realised, never shown window; timers on the main loop;
// close messages and termination signals as WM_CLOSE; the notification icon's clicks as the
// icon's callback message.
#pragma once

#include <map>
#include <memory>

#include "TrayDesktop.h"
#include "platform/desktop.h"

class CGtkTrayDesktop : public CTrayDesktop {
 public:
  // Needs platform::desktop::Open first; false from Ready() when the display cannot be used.
  CGtkTrayDesktop();
  ~CGtkTrayDesktop() override;
  bool Ready() const { return m_finder != nullptr; }

  bool CreateTrayWindow(const char* windowClass, const std::u16string& title, CTrayWindowProc& proc) override;
  void DestroyTrayWindow() override;
  void PostCloseToTray() override;
  uint32_t RegisterTaskbarCreated() override { return kTaskbarCreated; }
  int RunMessageLoop() override;
  bool NotifyIcon(int operation, const std::string& iconFile, const std::u16string& tip) override;
  void SetMenu(const std::vector<CMenuItem>& items) override;
  void ShowContextMenu(const std::vector<CMenuItem>& items) override;
  uint32_t DoubleClickTime() override;
  void SetTimer(uint32_t id, uint32_t periodMs) override;
  void KillTimer(uint32_t id) override;
  int MessageBox(const std::u16string& text, const std::u16string& caption, bool topmost) override;
  bool AnswerPromptNo(const std::u16string& caption) override;
  CWindowFinder& Windows() override;
  bool PostClose(const char* windowClass) override;
  bool BringForward(const char* windowClass) override;
  std::unique_ptr<CWindowFinder> OpenWindowFinder() override;
  uint32_t StartProgram(const std::string& programPath, const std::string& commandLine, pid_t* pid) override;
  bool ProgramRunning(pid_t pid) override;

  // The number that stands for "TaskbarCreated" (registered message numbers start at 0xC000).
  static constexpr uint32_t kTaskbarCreated = 0xC001;

 private:
  class Finder;
  struct TimerTick;
  void Deliver(uint32_t message, uintptr_t wParam, intptr_t lParam);

  CTrayWindowProc* m_proc = nullptr;
  GtkWidget* m_window = nullptr;
  std::unique_ptr<Finder> m_finder;
  std::unique_ptr<platform::desktop::NotificationIcon> m_icon;
  std::map<uint32_t, guint> m_timers;
};
