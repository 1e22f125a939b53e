/*
 * Implements the recording desktop: most overrides append one text line to a mutex-guarded call
 * list, while state the test sets (window classes, timers, the program-running flag, queued
 * message-box answers) decides what they return. The query methods take the same lock and return
 * copies, so a test can read them while tray code runs on another thread. Windows and timers are
 * kept in sets, so adding the same class or id twice leaves one entry. Record takes the lock
 * itself, which is why methods that also change state under the lock call it before locking.
 */
#include "fake_tray_desktop.h"

#include <algorithm>
#include <utility>

#include "TrayResources.h"
#include "platform/text.h"

namespace velmora::test {

// Returns a snapshot copy under the lock, so later records never change a vector the caller
// already holds.
std::vector<std::string> FakeTrayDesktop::Calls() {
  std::lock_guard<std::mutex> guard(m_lock);
  return m_calls;
}

// Works on the snapshot from Calls, so no lock is held while filtering.
std::vector<std::string> FakeTrayDesktop::CallsStartingWith(const std::string& prefix) {
  std::vector<std::string> chosen;
  for (const std::string& call : Calls()) {
    // rfind from position 0 can only match at the start, which makes this a starts-with test:
    // prefix "icon" keeps "icon 0 129" but not "menu 1".
    if (call.rfind(prefix, 0) == 0) chosen.push_back(call);
  }
  return chosen;
}

int FakeTrayDesktop::LastIconState() {
  std::lock_guard<std::mutex> guard(m_lock);
  return m_lastIconState;
}

bool FakeTrayDesktop::TimerRunning(uint32_t id) {
  std::lock_guard<std::mutex> guard(m_lock);
  return m_timers.count(id) != 0;
}

// Only the call list and the icon state are reset; windows, timers and the program-running flag
// keep their values.
void FakeTrayDesktop::ClearCalls() {
  std::lock_guard<std::mutex> guard(m_lock);
  m_calls.clear();
  m_lastIconState = -1;
}

void FakeTrayDesktop::AddWindow(const std::string& windowClass) {
  std::lock_guard<std::mutex> guard(m_lock);
  m_windows.insert(windowClass);
}

void FakeTrayDesktop::RemoveWindow(const std::string& windowClass) {
  std::lock_guard<std::mutex> guard(m_lock);
  m_windows.erase(windowClass);
}

void FakeTrayDesktop::SetProgramRunning(bool running) {
  std::lock_guard<std::mutex> guard(m_lock);
  m_programRunning = running;
}

void FakeTrayDesktop::Record(std::string line) {
  std::lock_guard<std::mutex> guard(m_lock);
  m_calls.push_back(std::move(line));
}

bool FakeTrayDesktop::Exists(const std::string& windowClass) {
  std::lock_guard<std::mutex> guard(m_lock);
  return m_windows.count(windowClass) != 0;
}

// Fails before touching any state when the test set createFails, so no window class is registered.
bool FakeTrayDesktop::CreateTrayWindow(const char* windowClass, const std::u16string&, CTrayWindowProc& proc) {
  if (createFails) return false;
  AddWindow(windowClass);
  // WM_CREATE is delivered synchronously before returning, so the tray's create handling has
  // already run when this reports success.
  proc.WndProc(WM_CREATE, 0, 0);
  return true;
}

void FakeTrayDesktop::DestroyTrayWindow() { Record("destroy"); }

void FakeTrayDesktop::PostCloseToTray() { Record("close tray"); }

bool FakeTrayDesktop::NotifyIcon(int operation, const std::string& iconFile, const std::u16string&) {
  // The resource id is the number between the last '-' and ".png".
  size_t dash = iconFile.rfind('-');
  // For "x-129.png": size 9, dash at 1, substr(2, 9 - 1 - 5) gives "129".
  std::string id = iconFile.substr(dash + 1, iconFile.size() - dash - 5);
  Record("icon " + std::to_string(operation) + " " + id);
  // Record has already released the lock by now; taking it before Record would deadlock on the
  // non-recursive mutex.
  std::lock_guard<std::mutex> guard(m_lock);
  // "129" maps to 0, "130" to 1, and every other id to 2; a delete resets the state to -1 whatever
  // the id.
  int state = id == "129" ? 0 : id == "130" ? 1 : 2;
  m_lastIconState = operation == NIM_DELETE ? -1 : state;
  return iconAccepted;
}

void FakeTrayDesktop::ShowContextMenu(const std::vector<CMenuItem>& items) {
  std::string line = "menu";
  for (const CMenuItem& item : items) line += " " + std::to_string(item.id);
  Record(line);
}

void FakeTrayDesktop::SetTimer(uint32_t id, uint32_t periodMs) {
  Record("timer " + std::to_string(id) + " " + std::to_string(periodMs));
  std::lock_guard<std::mutex> guard(m_lock);
  m_timers.insert(id);
}

void FakeTrayDesktop::KillTimer(uint32_t id) {
  Record("kill " + std::to_string(id));
  std::lock_guard<std::mutex> guard(m_lock);
  m_timers.erase(id);
}

// No lock is taken for the in-box flags, since AnswerPromptNo only reaches them through duringBox
// on this same call path.
int FakeTrayDesktop::MessageBox(const std::u16string& text, const std::u16string&, bool) {
  Record("box " + platform::Utf16ToUtf8(text));
  m_inBox = true;
  m_answeredNo = false;
  // std::exchange clears duringBox before calling it, so the hook runs in one message box only,
  // and a box it opens itself does not run it again.
  if (duringBox) std::exchange(duringBox, nullptr)();
  m_inBox = false;
  // A "no" given through AnswerPromptNo wins over the queue and leaves the queued answer for the
  // next box.
  if (m_answeredNo) return IDNO;
  if (answers.empty()) return IDNO;
  int answer = answers.front();
  answers.pop_front();
  return answer;
}

// Outside a running MessageBox this refuses and records nothing, so a test can see whether the
// prompt was really open.
bool FakeTrayDesktop::AnswerPromptNo(const std::u16string&) {
  if (!m_inBox) return false;
  Record("prompt no");
  m_answeredNo = true;
  return true;
}

bool FakeTrayDesktop::PostClose(const char* windowClass) {
  if (!Exists(windowClass)) return false;
  Record(std::string("close ") + windowClass);
  return true;
}

bool FakeTrayDesktop::BringForward(const char* windowClass) {
  if (!Exists(windowClass)) return false;
  Record(std::string("forward ") + windowClass);
  return true;
}

std::unique_ptr<CWindowFinder> FakeTrayDesktop::OpenWindowFinder() { return std::make_unique<Finder>(*this); }

uint32_t FakeTrayDesktop::StartProgram(const std::string&, const std::string& commandLine, pid_t* pid) {
  Record("start " + commandLine);
  // The pid is a fixed value; ProgramRunning ignores it and answers from the flag the test set.
  if (pid) *pid = 4242;
  return 0;
}

bool FakeTrayDesktop::ProgramRunning(pid_t) {
  std::lock_guard<std::mutex> guard(m_lock);
  return m_programRunning;
}

bool FakeTrayDesktop::Finder::WindowExists(const char* windowClass) { return m_owner.Exists(windowClass); }

// Records the same "close <class>" line as PostClose, so a test checking the call list gets the
// same line from either path.
bool FakeTrayDesktop::Finder::SendClose(const char* windowClass) {
  if (!m_owner.Exists(windowClass)) return false;
  m_owner.Record(std::string("close ") + windowClass);
  return true;
}

}  // namespace velmora::test
