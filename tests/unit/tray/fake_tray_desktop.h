// A recording stand-in for the desktop: every call the tray makes becomes one line of text, and
// the test says which windows exist and how message boxes are answered.
#pragma once

#include <deque>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "TrayDesktop.h"

namespace velmora::test {

class FakeTrayDesktop : public CTrayDesktop {
 public:
  // Lines: "icon <op> <resource id>", "box <text>", "menu <ids>", "timer <id> <ms>", "kill <id>",
  // "close <class>", "close tray", "forward <class>", "start <command line>", "destroy", "prompt no".
  std::vector<std::string> Calls();
  std::vector<std::string> CallsStartingWith(const std::string& prefix);
  // The state argument of the last icon change, or -1.
  int LastIconState();
  bool TimerRunning(uint32_t id);
  void ClearCalls();

  void AddWindow(const std::string& windowClass);
  void RemoveWindow(const std::string& windowClass);
  void SetProgramRunning(bool running);

  // Answers of the next message boxes, in order; IDNO when none is left.
  std::deque<int> answers;
  // Runs inside the next message box, as a message dispatched by its nested loop.
  std::function<void()> duringBox;
  bool createFails = false;
  bool iconAccepted = true;
  uint32_t doubleClickTime = 400;

  bool CreateTrayWindow(const char* windowClass, const std::u16string& title, CTrayWindowProc& proc) override;
  void DestroyTrayWindow() override;
  void PostCloseToTray() override;
  uint32_t RegisterTaskbarCreated() override { return kTaskbarCreated; }
  int RunMessageLoop() override { return 0; }
  bool NotifyIcon(int operation, const std::string& iconFile, const std::u16string& tip) override;
  void SetMenu(const std::vector<CMenuItem>&) override {}
  void ShowContextMenu(const std::vector<CMenuItem>& items) override;
  uint32_t DoubleClickTime() override { return doubleClickTime; }
  void SetTimer(uint32_t id, uint32_t periodMs) override;
  void KillTimer(uint32_t id) override;
  int MessageBox(const std::u16string& text, const std::u16string& caption, bool topmost) override;
  bool AnswerPromptNo(const std::u16string& caption) override;
  CWindowFinder& Windows() override { return m_finder; }
  bool PostClose(const char* windowClass) override;
  bool BringForward(const char* windowClass) override;
  std::unique_ptr<CWindowFinder> OpenWindowFinder() override;
  uint32_t StartProgram(const std::string& programPath, const std::string& commandLine, pid_t* pid) override;
  bool ProgramRunning(pid_t pid) override;

  static constexpr uint32_t kTaskbarCreated = 0xC123;

 private:
  class Finder : public CWindowFinder {
   public:
    explicit Finder(FakeTrayDesktop& owner) : m_owner(owner) {}
    bool WindowExists(const char* windowClass) override;
    bool SendClose(const char* windowClass) override;

   private:
    FakeTrayDesktop& m_owner;
  };

  void Record(std::string line);
  bool Exists(const std::string& windowClass);

  std::mutex m_lock;
  std::vector<std::string> m_calls;
  std::set<std::string> m_windows;
  std::set<uint32_t> m_timers;
  int m_lastIconState = -1;
  bool m_inBox = false;
  bool m_answeredNo = false;
  bool m_programRunning = false;
  Finder m_finder{*this};
};

}  // namespace velmora::test
