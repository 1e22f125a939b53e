// Everything the tray asks of the desktop: its window's messages, the notification icon, the
// menu, message boxes, timers and other programs' windows. The tray's decisions are made above
// this line, so tests drive them with a recording fake and no display.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

// Window messages, numbered as the tray's window procedure knows them.
inline constexpr uint32_t WM_CREATE = 0x0001;
inline constexpr uint32_t WM_DESTROY = 0x0002;
inline constexpr uint32_t WM_PAINT = 0x000F;
inline constexpr uint32_t WM_CLOSE = 0x0010;
inline constexpr uint32_t WM_COMMAND = 0x0111;
inline constexpr uint32_t WM_TIMER = 0x0113;
inline constexpr uint32_t WM_LBUTTONDOWN = 0x0201;
inline constexpr uint32_t WM_LBUTTONDBLCLK = 0x0203;
inline constexpr uint32_t WM_RBUTTONDOWN = 0x0204;

// Message-box answers.
inline constexpr int IDYES = 6;
inline constexpr int IDNO = 7;

// Notification-icon operations.
inline constexpr int NIM_ADD = 0;
inline constexpr int NIM_MODIFY = 1;
inline constexpr int NIM_DELETE = 2;

// Receives the tray window's messages; answers 0 when handled, else what the default handling gives.
class CTrayWindowProc {
 public:
  virtual ~CTrayWindowProc() = default;
  virtual intptr_t WndProc(uint32_t message, uintptr_t wParam, intptr_t lParam) = 0;
};

// Window look-ups and close messages on a display connection of the caller's own, so that a
// thread other than the UI thread can use one.
class CWindowFinder {
 public:
  virtual ~CWindowFinder() = default;
  virtual bool WindowExists(const char* windowClass) = 0;
  // Sends the window of that class a close message and waits until the display has taken it;
  // false when no such window exists.
  virtual bool SendClose(const char* windowClass) = 0;
};

struct CMenuItem {
  uint32_t id;
  std::u16string text;
};

class CTrayDesktop {
 public:
  virtual ~CTrayDesktop() = default;

  // The tray's top-level window: realised with its class, never shown. Messages go to proc
  // (WM_CREATE before this returns). false when it cannot be made.
  virtual bool CreateTrayWindow(const char* windowClass, const std::u16string& title, CTrayWindowProc& proc) = 0;
  virtual void DestroyTrayWindow() = 0;
  // Delivers WM_CLOSE to the tray window from the message loop.
  virtual void PostCloseToTray() = 0;
  // The number of the message that announces a new notification area.
  virtual uint32_t RegisterTaskbarCreated() = 0;
  // Runs the message loop until the tray window is destroyed; answers the quit value.
  virtual int RunMessageLoop() = 0;

  // The shell's answer to adding, changing or deleting the icon (the icon file and its tip).
  virtual bool NotifyIcon(int operation, const std::string& iconFile, const std::u16string& tip) = 0;
  // The menu as it stands after start-up: a StatusNotifier host shows it by itself.
  virtual void SetMenu(const std::vector<CMenuItem>& items) = 0;
  virtual void ShowContextMenu(const std::vector<CMenuItem>& items) = 0;
  virtual uint32_t DoubleClickTime() = 0;

  virtual void SetTimer(uint32_t id, uint32_t periodMs) = 0;
  virtual void KillTimer(uint32_t id) = 0;

  // A warning message box with Yes and No and the caption as title, in a nested loop; answers
  // IDYES, IDNO or 0 when it was closed otherwise.
  virtual int MessageBox(const std::u16string& text, const std::u16string& caption, bool topmost) = 0;
  // Answers the open message box titled caption with No; false when none is open.
  virtual bool AnswerPromptNo(const std::u16string& caption) = 0;

  // Look-ups from the UI thread.
  virtual CWindowFinder& Windows() = 0;
  virtual bool PostClose(const char* windowClass) = 0;
  // Restores the window of that class and makes it the foreground window; false when none exists.
  virtual bool BringForward(const char* windowClass) = 0;
  // A finder of its own for another thread; nullptr when the display cannot be opened.
  virtual std::unique_ptr<CWindowFinder> OpenWindowFinder() = 0;

  // Starts a program without waiting for it: 0 and its process id, or the error.
  virtual uint32_t StartProgram(const std::string& programPath, const std::string& commandLine, pid_t* pid) = 0;
  // Whether a process that StartProgram started still runs (it is reaped once it has ended).
  virtual bool ProgramRunning(pid_t pid) = 0;
};
