// The tray program: its start, window messages, icon and menu, the ten-second poll of the
// service, the prompts, the alert thread and the requests to the service and the reload program.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "Kavocl_RMCallbackMMF.h"
#include "TrayDesktop.h"
#include "TrayResources.h"
#include "platform/event.h"

inline constexpr char kTrayWindowClass[] = "HALVARD_BOT_ALERT_AGENT_TRAY";
inline constexpr char kUiWindowClass[] = "HALVARD_BOT_ALERT_AGENT_UI";
inline constexpr char kBottedWindowClass[] = "HALVARD_BOT_ALERT_AGENT_BOTTED";
inline constexpr char kTrayStopEventName[] = "Global\\KAVO_TRAY_STOP_EVENT";
inline constexpr char kBottedEventName[] = "Global\\Kavo_Botted_Event";
inline constexpr char16_t kLitePipeName[] = u"KAVOLiteNamePipe";
inline constexpr char kUiProgramFile[] = "CorvaneUI";

inline constexpr uint32_t kPollTimerId = 1;
inline constexpr uint32_t kPollPeriodMs = 10000;
inline constexpr uint32_t kClickTimerId = 513;
inline constexpr uint32_t kTrayIconId = 128;
inline constexpr uint32_t kTrayCallbackMessage = 0x8065;
// The service's replies are awaited this long: a hung service shows as down and the desktop
// does not freeze.
inline constexpr uint32_t kServiceReplyLimitSeconds = 5;
inline constexpr uint32_t kAlertRecheckMs = 1000;

// The loaded text of a string resource, at most 511 characters; empty for an unknown id.
std::u16string LoadTrayString(uint32_t id);

// Asks logind for a restart over the system bus: true when it accepted.
bool RebootSystem();

class CBotAlertTray : public CTrayWindowProc {
 public:
  // programFolder: where the tray's program file is, with its trailing separator; icons and
  // CorvaneUI are found there.
  CBotAlertTray(CTrayDesktop& desktop, std::string programFolder);
  ~CBotAlertTray() override;
  CBotAlertTray(const CBotAlertTray&) = delete;
  CBotAlertTray& operator=(const CBotAlertTray&) = delete;

  // The program entry: the process's exit code.
  int Run();

  bool InitInstance();
  intptr_t WndProc(uint32_t message, uintptr_t wParam, intptr_t lParam) override;
  void OnTrayNotify(uint32_t mouseMessage);
  void UpdateTrayIcon(int operation, int state);
  void OnTimer();
  uint32_t EventTriggerThread();

  int TestSync();
  int SendUnload();
  int SendReloadToLite();
  static bool IsDisableAllowed();
  static std::unique_ptr<platform::Event> CreateGlobalEvent(const char* name);
  void OpenConsole();
  void LaunchBalloonUI();

  // Where a restart request goes; tests put their own.
  using Rebooter = bool (*)();
  void SetRebooter(Rebooter rebooter) { m_reboot = rebooter; }

  const std::vector<CMenuItem>& Menu() const { return m_menu; }
  bool AskedReboot() const { return g_bAskedReboot; }
  bool AskedConflict() const { return g_bAskedConflict; }
  bool BlockOpen() const { return RMCallbackMMF.IsOpen(); }

 private:
  void CloseSequence();
  void ShowContextMenu();
  void ExitCommand();
  bool AskRestart();
  bool AskConflict(const RMCallbackBlock& block);
  int CallService(const char16_t* command, std::u16string& reply);
  bool AlertOn(const RMCallbackBlock& block);
  void StartUi(const char* format, pid_t* pid);

  CTrayDesktop& m_desktop;
  std::string m_programFolder;
  std::u16string m_caption;
  std::vector<CMenuItem> m_menu;
  uint32_t m_taskbarMessage = 0;
  bool m_closed = false;
  Rebooter m_reboot = RebootSystem;

  CRMCallbackMMF RMCallbackMMF;
  std::unique_ptr<platform::Event> g_hTrayStopEvent;
  std::unique_ptr<platform::Event> g_hAlertMeEvent;
  std::thread m_alertThread;
  // The alert window's last process, started by the alert thread only.
  pid_t m_balloonProcess = 0;
  bool g_bAskedReboot = false;
  bool g_bAskedConflict = false;
};
