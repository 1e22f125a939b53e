/*
 * Runs the per-user tray. Run opens the console instead when a tray window already exists;
 * otherwise InitInstance builds the window, menu, icon, poll timer, shared block and two global
 * events, then starts the alert thread, and the message loop drives the rest. Each poll tick in
 * OnTimer reads the service's shared block, may prompt once for a restart or a conflicting
 * product, and picks icon state 0 (normal), 1 (down) or 2 (alert). The alert thread waits on the
 * stop and alert events and starts the balloon UI. CloseSequence, run once, stops and joins that
 * thread before it releases the events, timers, icon and window.
 */
#include "HVBotAlertTray.h"

#include <systemd/sd-bus.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "KAVOcl_Common.h"
#include "dl_DebugLog.h"
#include "pipe_Util.h"
#include "platform/error.h"
#include "platform/registry.h"
#include "platform/text.h"
#include "platform/wait.h"

namespace {

constexpr char16_t kModule[] = u"HVBotAlertTray";
constexpr size_t kStringChars = 512;
constexpr size_t kTipChars = 128;
constexpr char16_t kProductKey[] = u"SOFTWARE\\Halvard\\Halvard Velmora\\CurrentVersion";
// Indexed by the state passed to UpdateTrayIcon, so only states 0 to 2 are valid.
constexpr uint32_t kIconByState[] = {IDI_NORMAL, IDI_SERVICE_DOWN, IDI_ALERT};

// Frees what sd-bus hands out, on every path.
struct BusUnref {
  void operator()(sd_bus* bus) const { sd_bus_flush_close_unref(bus); }
};

}  // namespace

// The first entry with a matching id wins.
std::u16string LoadTrayString(uint32_t id) {
  for (const CStringResource& entry : kTrayStrings) {
    if (entry.id == id) return std::u16string(entry.text).substr(0, kStringChars - 1);
  }
  return {};
}

// The "b" argument is logind's interactive flag, passed as false; any negative result from opening
// the bus or from the call gives false, and the error's details are freed unread.
bool RebootSystem() {
  sd_bus* raw = nullptr;
  if (sd_bus_open_system(&raw) < 0) return false;
  std::unique_ptr<sd_bus, BusUnref> bus(raw);
  sd_bus_error error = SD_BUS_ERROR_NULL;
  int result = sd_bus_call_method(bus.get(), "org.freedesktop.login1", "/org/freedesktop/login1",
                                  "org.freedesktop.login1.Manager", "Reboot", &error, nullptr, "b", 0);
  sd_bus_error_free(&error);
  return result >= 0;
}

CBotAlertTray::CBotAlertTray(CTrayDesktop& desktop, std::string programFolder)
    : m_desktop(desktop), m_programFolder(std::move(programFolder)) {}

CBotAlertTray::~CBotAlertTray() {
  // A tray whose window was never closed (a failed start) still ends its thread.
  if (m_alertThread.joinable()) {
    // The thread is only started after both events exist, and CloseSequence resets this event only
    // after joining, so it is set whenever the thread is joinable.
    g_hTrayStopEvent->Set();
    m_alertThread.join();
  }
}

// Returns 0 both when another tray is found and when the start fails; only a running message loop
// supplies another exit code.
int CBotAlertTray::Run() {
  m_caption = LoadTrayString(IDS_APP_TITLE);
  // A second start in the same display asks for the console instead.
  if (m_desktop.Windows().WindowExists(kTrayWindowClass)) {
    OpenConsole();
    return 0;
  }
  if (!InitInstance()) return 0;
  return m_desktop.RunMessageLoop();
}

bool CBotAlertTray::InitInstance() {
  InitDebugLogW(nullptr, nullptr, u"HVBotAlertTray", true);
  if (m_caption.empty()) m_caption = LoadTrayString(IDS_APP_TITLE);
  if (!m_desktop.CreateTrayWindow(kTrayWindowClass, m_caption, *this)) return false;

  // Exit is left off the menu unless AllowDisable reads 1.
  m_menu.clear();
  bool disableAllowed = IsDisableAllowed();
  for (const CMenuResource& item : kTrayMenuPopup) {
    if (item.id == IDM_EXIT && !disableAllowed) continue;
    m_menu.push_back({item.id, item.text});
  }
  m_desktop.SetMenu(m_menu);
  SendReloadToLite();
  UpdateTrayIcon(NIM_ADD, 0);
  m_desktop.SetTimer(kPollTimerId, kPollPeriodMs);
  g_bAskedReboot = false;
  g_bAskedConflict = false;

  // A failed open does not stop the start: each OnTimer tick sees the block closed, shows state 1
  // and tries to open it again.
  uint32_t opened = RMCallbackMMF.Initial();
  if (opened != platform::ERROR_SUCCESS) {
    DebugTraceW(5, kModule, __LINE__, u"RMCallbackMMF.Initial failed. err = %d", opened);
  } else {
    DebugTraceW(8, kModule, __LINE__, u"RMCallbackMMF.Initial succeeded Last error code = %d",
                RMCallbackMMF.Read().LastErrorCode);
  }

  // The stop event's name is global: a tray of another display already holds it.
  platform::SetLastError(platform::ERROR_SUCCESS);
  // The last error was cleared just before, so an ALREADY_EXISTS read next can only come from this
  // creation.
  g_hTrayStopEvent = CreateGlobalEvent(kTrayStopEventName);
  uint32_t error = platform::GetLastError();
  if (!g_hTrayStopEvent || error == platform::ERROR_ALREADY_EXISTS) {
    DebugTraceW(5, kModule, __LINE__, u"[InitInstance] CreateEvent g_hTrayStopEvent failed. err = %d", error);
    g_hTrayStopEvent.reset();
    UpdateTrayIcon(NIM_DELETE, 0);
    return false;
  }
  // Unlike the stop event, an alert event that already exists is accepted; only a failed creation
  // stops the start.
  g_hAlertMeEvent = CreateGlobalEvent(kBottedEventName);
  if (!g_hAlertMeEvent) {
    DebugTraceW(5, kModule, __LINE__, u"[InitInstance] CreateEvent g_hAlertMeEvent  failed. err = %d",
                platform::GetLastError());
    UpdateTrayIcon(NIM_DELETE, 0);
    return false;
  }
  // Started last, because the thread dereferences both events.
  m_alertThread = std::thread([this] { EventTriggerThread(); });
  return true;
}

std::unique_ptr<platform::Event> CBotAlertTray::CreateGlobalEvent(const char* name) {
  return platform::Event::CreateNamed(name, true, false);
}

bool CBotAlertTray::IsDisableAllowed() {
  platform::RegKey key;
  if (platform::RegOpenKeyExW(platform::HKEY_LOCAL_MACHINE, kProductKey, 0, platform::KEY_READ, &key) !=
      platform::ERROR_SUCCESS) {
    return false;
  }
  // The value's type is not looked at: its first four bytes are the number.
  uint8_t data[4] = {};
  uint32_t size = sizeof data;
  uint32_t result = platform::RegQueryValueExW(key, u"AllowDisable", nullptr, nullptr, data, &size);
  // The bytes are read little-endian: 01 00 00 00 gives 1. A failed query leaves the zeroed
  // buffer, so the number is 0 then.
  uint32_t number = static_cast<uint32_t>(data[0]) | static_cast<uint32_t>(data[1]) << 8 |
                    static_cast<uint32_t>(data[2]) << 16 | static_cast<uint32_t>(data[3]) << 24;
  return result == platform::ERROR_SUCCESS && number == 1;
}

// Returns 0 for handled messages and kDefault for the rest. Command ids are the low 16 bits of
// wParam.
intptr_t CBotAlertTray::WndProc(uint32_t message, uintptr_t wParam, intptr_t lParam) {
  constexpr intptr_t kDefault = 1;
  switch (message) {
    case WM_CREATE:
      m_taskbarMessage = m_desktop.RegisterTaskbarCreated();
      return 0;
    case WM_DESTROY:
    case WM_PAINT:
      return 0;
    case WM_CLOSE:
      CloseSequence();
      return 0;
    case WM_COMMAND:
      if ((wParam & 0xFFFF) == IDM_CONSOLE) {
        OpenConsole();
        return 0;
      }
      if ((wParam & 0xFFFF) == IDM_EXIT) {
        ExitCommand();
        return 0;
      }
      return kDefault;
    case WM_TIMER:
      // The click timer is killed first so it fires only once per click.
      if (wParam == kClickTimerId) {
        m_desktop.KillTimer(kClickTimerId);
        ShowContextMenu();
      } else {
        OnTimer();
      }
      return 0;
    case kTrayCallbackMessage:
      OnTrayNotify(static_cast<uint32_t>(lParam));
      return 0;
    default:
      // The zero check keeps message 0 from matching before WM_CREATE has registered the taskbar
      // message.
      if (m_taskbarMessage != 0 && message == m_taskbarMessage) UpdateTrayIcon(NIM_ADD, 0);
      return kDefault;
  }
}

void CBotAlertTray::ExitCommand() {
  int answer = m_desktop.MessageBox(LoadTrayString(IDS_ASK_STOP), m_caption, false);
  if (answer != IDYES) return;
  m_desktop.PostClose(kUiWindowClass);
  // The tray stays until a poll sees the service unloaded.
  SendUnload();
}

void CBotAlertTray::OnTrayNotify(uint32_t mouseMessage) {
  switch (mouseMessage) {
    case WM_LBUTTONDOWN:
      // A single click opens the menu only once no double-click can follow.
      m_desktop.SetTimer(kClickTimerId, m_desktop.DoubleClickTime());
      break;
    // Killing the pending click timer keeps the menu from also opening.
    case WM_LBUTTONDBLCLK:
      m_desktop.KillTimer(kClickTimerId);
      OpenConsole();
      break;
    case WM_RBUTTONDOWN:
      ShowContextMenu();
      break;
    default:
      break;
  }
}

void CBotAlertTray::ShowContextMenu() {
  if (m_menu.empty()) return;
  m_desktop.ShowContextMenu(m_menu);
}

// The icon path is the program folder, "CorvaneTray-", the state's icon id and ".png". A missing
// file is only traced, and NotifyIcon is still called. The tip is the title cut to 127 characters.
void CBotAlertTray::UpdateTrayIcon(int operation, int state) {
  std::u16string tip = LoadTrayString(IDS_APP_TITLE).substr(0, kTipChars - 1);
  std::string iconFile = m_programFolder + "CorvaneTray-" + std::to_string(kIconByState[state]) + ".png";
  if (operation != NIM_DELETE && ::access(iconFile.c_str(), R_OK) != 0) {
    DebugTraceW(5, kModule, __LINE__, u"[UpdateTrayIcon] icon %S missing", iconFile.c_str());
  }
  bool done = m_desktop.NotifyIcon(operation, iconFile, tip);
  if (operation == NIM_ADD) {
    DebugTraceW(8, kModule, __LINE__, done ? u"Create default icon successfully" : u"Create default icon fail");
  } else {
    DebugTraceW(8, kModule, __LINE__, done ? u"Change default icon successfully" : u"Change default icon fail");
  }
}

void CBotAlertTray::CloseSequence() {
  // AskRestart and AskConflict look at m_closed after their box returns, so a close during a
  // prompt ends that tick.
  if (m_closed) return;
  m_closed = true;
  if (g_hTrayStopEvent) g_hTrayStopEvent->Set();
  // Every wait of the alert thread also ends on the stop event, so the join is short.
  if (m_alertThread.joinable()) m_alertThread.join();
  m_desktop.AnswerPromptNo(m_caption);
  g_hTrayStopEvent.reset();
  g_hAlertMeEvent.reset();
  m_menu.clear();
  m_desktop.KillTimer(kPollTimerId);
  m_desktop.KillTimer(kClickTimerId);
  UpdateTrayIcon(NIM_DELETE, 0);
  m_desktop.DestroyTrayWindow();
}

void CBotAlertTray::OnTimer() {
  if (m_closed) return;
  // One reopen attempt per tick, that is every 10 seconds, while the block is closed.
  if (!RMCallbackMMF.IsOpen()) {
    UpdateTrayIcon(NIM_MODIFY, 1);
    uint32_t error = RMCallbackMMF.Initial();
    if (error != platform::ERROR_SUCCESS) {
      DebugTraceW(5, kModule, __LINE__, u"RMCallbackMMF reinitial failed. err = %d", error);
    } else {
      DebugTraceW(5, kModule, __LINE__, u"RMCallbackMMF reinitial succeeded");
    }
    return;
  }
  RMCallbackBlock block = RMCallbackMMF.Read();
  DebugTraceW(8, kModule, __LINE__, u"[OnTimer] Last Error Code= %d", block.LastErrorCode);
  DebugTraceW(8, kModule, __LINE__, u"[OnTimer] Command= %d", block.Command);

  // Each prompt runs only once its flag is unset. A false answer (closed, or restart accepted)
  // ends the tick with the poll timer still killed.
  if (block.LastErrorCode == 1 && !g_bAskedReboot && !AskRestart()) return;
  if (block.ConflictProduct[0] != u'\0' && !g_bAskedConflict && !AskConflict(block)) return;

  // The prompts may have taken long, and an unload they asked for shows here.
  block = RMCallbackMMF.Read();
  // Command 1 makes the tray post a close to itself, so CloseSequence then runs from WM_CLOSE.
  if (block.Command == 1) {
    m_desktop.PostClose(kUiWindowClass);
    m_desktop.PostClose(kBottedWindowClass);
    m_desktop.KillTimer(kPollTimerId);
    m_desktop.PostCloseToTray();
    return;
  }
  // A down service outranks an alert: with TestSync failing and the alert event set, the icon is
  // state 1. TestSync can wait up to kServiceReplyLimitSeconds.
  if (TestSync() != 0) {
    UpdateTrayIcon(NIM_MODIFY, 1);
    DebugTraceW(8, kModule, __LINE__, u"[OnTimer] service is down");
  } else if (AlertOn(block)) {
    UpdateTrayIcon(NIM_MODIFY, 2);
    DebugTraceW(8, kModule, __LINE__, u"[OnTimer] alert event is on");
  } else {
    UpdateTrayIcon(NIM_MODIFY, 0);
    DebugTraceW(8, kModule, __LINE__, u"[OnTimer] service is up");
  }
}

// Answers whether the tick goes on.
bool CBotAlertTray::AskRestart() {
  // The poll timer is off while the box is open, so no tick runs over the prompt.
  m_desktop.KillTimer(kPollTimerId);
  int answer = m_desktop.MessageBox(LoadTrayString(IDS_ASK_REBOOT), m_caption, true);
  if (m_closed) return false;
  if (answer == IDYES && m_reboot()) return false;
  // Anything but Yes, or a restart that was refused, counts as No.
  m_desktop.SetTimer(kPollTimerId, kPollPeriodMs);
  g_bAskedReboot = true;
  return true;
}

bool CBotAlertTray::AskConflict(const RMCallbackBlock& block) {
  // On No, the poll timer stays killed and the flag stays false; the rest of this tick then looks
  // for the unload.
  m_desktop.KillTimer(kPollTimerId);
  // The text holds no placeholder; the name is passed all the same, as the product always did.
  char16_t text[kStringChars];
  platform::FormatW(text, kStringChars, LoadTrayString(IDS_ASK_CONFLICT).c_str(), block.ConflictProduct);
  int answer = m_desktop.MessageBox(text, m_caption, true);
  if (answer == IDNO) {
    m_desktop.PostClose(kUiWindowClass);
    SendUnload();
    return !m_closed;
  }
  if (m_closed) return false;
  // Anything but No counts as Yes.
  m_desktop.SetTimer(kPollTimerId, kPollPeriodMs);
  g_bAskedConflict = true;
  return true;
}

bool CBotAlertTray::AlertOn(const RMCallbackBlock& block) {
  // The event is polled with a zero wait, so the tick never blocks here.
  return (g_hAlertMeEvent && platform::WaitForOne(*g_hAlertMeEvent, 0) == platform::WAIT_OBJECT_0) ||
         block.Botted == 1 || block.WebThreatCount != 0;
}

// Index 0 is the stop event and index 1 the alert event. After each wake the thread pauses
// kAlertRecheckMs unless stop fires, so a balloon is started at most once a second while the alert
// stays set. On WAIT_FAILED it sleeps instead, so the loop cannot spin.
uint32_t CBotAlertTray::EventTriggerThread() {
  DebugTraceW(8, kModule, __LINE__, u"EventTriggerThread >>>");
  std::unique_ptr<CWindowFinder> windows = m_desktop.OpenWindowFinder();
  auto pauseUnlessStopped = [this] {
    uint32_t waited = platform::WaitForOne(*g_hTrayStopEvent, kAlertRecheckMs);
    if (waited == platform::WAIT_FAILED) std::this_thread::sleep_for(std::chrono::milliseconds(kAlertRecheckMs));
    return waited != platform::WAIT_OBJECT_0;
  };
  for (;;) {
    uint32_t fired = platform::WaitForAny({g_hTrayStopEvent.get(), g_hAlertMeEvent.get()}, platform::INFINITE);
    if (fired == platform::WAIT_OBJECT_0) break;
    if (fired == platform::WAIT_OBJECT_0 + 1) {
      // A window still coming up is not a missing one: its process is left to start.
      bool shown = windows && windows->WindowExists(kBottedWindowClass);
      // m_balloonProcess is written only from this thread, through LaunchBalloonUI.
      bool starting = m_balloonProcess != 0 && m_desktop.ProgramRunning(m_balloonProcess);
      if (!shown && !starting) LaunchBalloonUI();
    } else {
      DebugTraceW(5, kModule, __LINE__, u"[EventTriggerThread] WaitForMultipleObjects failed. err = %d",
                  platform::GetLastError());
    }
    if (!pauseUnlessStopped()) break;
  }
  DebugTraceW(8, kModule, __LINE__, u"[EventTriggerThread] g_hTrayStopEvent happened");
  if (windows) windows->SendClose(kUiWindowClass);
  return 0;
}

// The reply is matched by the request id. A failed send gives -1; otherwise Recv's result is
// returned.
int CBotAlertTray::CallService(const char16_t* command, std::u16string& reply) {
  int32_t requestId = MakeRequestId();
  CPipeServer replyServer;
  CCmdProtocol request;
  request.Add(command).AddInt(requestId);
  KAVOClient client(kServiceReplyLimitSeconds);
  if (client.SendAndRecv(request.GetText(), replyServer, requestId) != 0) return -1;
  return client.Recv(replyServer, reply);
}

// The reply's content is not used: any failure becomes -1.
int CBotAlertTray::TestSync() {
  std::u16string reply;
  return CallService(u"TEST_SYNC", reply) == 0 ? 0 : -1;
}

int CBotAlertTray::SendUnload() {
  std::u16string reply;
  if (CallService(u"UNLOAD", reply) != 0) return -1;
  // The reply's byte length is its character count times two. The result starts at 0 before the
  // first unsigned number is read.
  CCmdProtocol answer(reply.c_str(), static_cast<int>(reply.size() * sizeof(char16_t)));
  uint32_t result = 0;
  answer.NextULong(result);
  return static_cast<int32_t>(result);
}

int CBotAlertTray::SendReloadToLite() {
  // Goes to the lite program's pipe, with no request id or reply server.
  return KAVOClient(kServiceReplyLimitSeconds, kLitePipeName).Send(u"KAVOL_RELOAD");
}

// The format receives the program path. With folder "/p/" and "\"%s\" /ballon", the line is
// "\"/p/CorvaneUI\" /ballon".
void CBotAlertTray::StartUi(const char* format, pid_t* pid) {
  std::string program = m_programFolder + kUiProgramFile;
  char commandLine[1024];
  int length = std::snprintf(commandLine, sizeof commandLine, format, program.c_str());
  // A command line that does not fit names another program: nothing is started.
  if (length < 0 || static_cast<size_t>(length) >= sizeof commandLine) return;
  m_desktop.StartProgram(program, commandLine, pid);
}

void CBotAlertTray::OpenConsole() {
  // An existing UI window is brought forward. Otherwise one is started and its process id is not
  // kept.
  if (m_desktop.BringForward(kUiWindowClass)) return;
  StartUi("\"%s\"", nullptr);
}

void CBotAlertTray::LaunchBalloonUI() {
  // pid starts at 0, so a command line that is too long leaves m_balloonProcess at 0, and the next
  // alert wake does not take a process as starting.
  pid_t pid = 0;
  StartUi("\"%s\" /ballon", &pid);
  m_balloonProcess = pid;
}
