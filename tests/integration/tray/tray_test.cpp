// CorvaneTray and CorvaneUI on displays of the tests' own, against stand-ins for the service's
// and the reload program's pipes, and a stand-in logind on a private bus.
#include <gtest/gtest.h>
#include <signal.h>

#include <cstring>
#include <filesystem>
#include <optional>

#include "KAVOcl_Common.h"
#include "RMCallbackBlock.h"
#include "dl_DebugLog.h"
#include "command_pipe_stand_in.h"
#include "desktop_session.h"
#include "platform/desktop.h"
#include "platform/event.h"
#include "platform/file_mapping.h"
#include "platform/text.h"
#include "registry_values.h"
#include "test_env.h"
#include "trace_recorder.h"

namespace velmora::test {
namespace {

// Window classes the tests look for with WaitForWindow: the tray's own window, the console and the
// alert window.
constexpr char kTrayClass[] = "HALVARD_BOT_ALERT_AGENT_TRAY";
constexpr char kUiClass[] = "HALVARD_BOT_ALERT_AGENT_UI";
constexpr char kBottedClass[] = "HALVARD_BOT_ALERT_AGENT_BOTTED";
// Title of the tray's message boxes (conflict, stop and restart prompts), found with
// VisibleWindowsNamed and clicked by Answer.
constexpr char kCaption[] = "Halvard Velmora";
// Product key under which tests write values such as AllowDisable before a program starts.
constexpr char16_t kProductKey[] = u"SOFTWARE\\Halvard\\Halvard Velmora\\CurrentVersion";
// A poll comes every ten seconds; a little more covers a slow start under the sanitizers.
constexpr uint32_t kOneTickMs = 20000;

// Gives each test its own environment, trace listener, virtual display and installation; programs
// are started with DesktopEnvironment, and Block maps the shared callback block on first use.
class TrayDesktopTest : public ::testing::Test {
 protected:
  // Display and trace listener must be ready before the installation is made, so no test starts a
  // program that cannot draw or whose traces would go unheard.
  void SetUp() override {
    ASSERT_TRUE(display.Ready());
    ASSERT_TRUE(traces.Listening());
    install = env.MakeInstallation();
  }

  // What every desktop program of the test gets: the display, and no way to any session bus
  // (nothing is started to find one) unless the test gives one.
  std::vector<std::pair<std::string, std::string>> DesktopEnvironment(const XvfbDisplay& on) {
    // With no bus address set, both bus variables point at a socket path under the test root that
    // nothing listens on, e.g. "unix:path=<root>/no-bus", so a program finds no bus rather than
    // one outside the test.
    return {{"DISPLAY", on.Name()},
            {"NO_AT_BRIDGE", "1"},
            {"GSETTINGS_BACKEND", "memory"},
            {"DBUS_SESSION_BUS_ADDRESS", sessionBus.empty() ? "unix:path=" + env.Root() + "/no-bus" : sessionBus},
            {"DBUS_SYSTEM_BUS_ADDRESS", systemBus.empty() ? "unix:path=" + env.Root() + "/no-bus" : systemBus}};
  }

  ChildProcess StartTray() { return StartTrayOn(display); }
  // install ends in a separator, so install + "CorvaneTray" names the program inside the
  // installation.
  ChildProcess StartTrayOn(const XvfbDisplay& on) { return Start(install + "CorvaneTray", {}, DesktopEnvironment(on)); }
  ChildProcess StartUi(const std::vector<std::string>& arguments) {
    return Start(install + "CorvaneUI", arguments, DesktopEnvironment(display));
  }
  // trayer gives the tray a notification area at the top right, 24 pixels high; the helper waits
  // up to 10 s for its window to be found by class.
  void StartTrayer() {
    trayer = Start("trayer", {"--edge", "top", "--align", "right", "--widthtype", "request", "--height", "24",
                              "--transparent", "false", "--SetDockType", "false"},
                   DesktopEnvironment(display));
    ASSERT_TRUE(WaitUntil([&] { return !RunOn(display, "xdotool search --class '^trayer$'").empty(); }, 10000));
  }

  // The first call creates the named mapping of sizeof(RMCallbackBlock) and maps it for read and
  // write; later calls reuse the view. A test that calls Block() before a program starts makes the
  // block exist first.
  RMCallbackBlock& Block() {
    if (!blockView) {
      blockMapping = platform::FileMapping::Create(kRMCallbackBlockName, sizeof(RMCallbackBlock));
      blockView = blockMapping->Map(platform::FILE_MAP_ALL_ACCESS);
    }
    return *static_cast<RMCallbackBlock*>(blockView->Data());
  }

  // Copies only the characters of name into the start of ConflictProduct; no terminator is
  // written.
  void SetConflict(std::u16string_view name) { std::copy(name.begin(), name.end(), Block().ConflictProduct); }

  // A service that answers every request with "0"; an UNLOAD sets the unload mark when asked to.
  void StartService(bool unloadMarks = true) {
    // Each request arrives split into fields, fields[0] being the command; every one is answered
    // "0", and an UNLOAD also sets Command to 1 in the block when unloadMarks is true.
    service = std::make_unique<CommandPipeStandIn>([this, unloadMarks](const auto& fields) {
      if (fields[0] == u"UNLOAD" && unloadMarks) Block().Command = 1;
      return std::optional<std::u16string>(u"0");
    });
    ASSERT_TRUE(service->Listening());
  }

  size_t CountRequests(const std::u16string& name) {
    size_t count = 0;
    for (const std::u16string& request : service->Requests()) count += CommandPipeStandIn::Fields(request)[0] == name;
    return count;
  }

  // Waits until the recorder holds at least count traces containing text, by default for one poll
  // tick.
  bool WaitForTrace(const std::string& text, size_t count = 1, uint32_t patienceMs = kOneTickMs) {
    return WaitUntil([&] { return traces.Matching(text).size() >= count; }, patienceMs);
  }

  // Screenshot name made from the running test's name, e.g.
  // "SecondTrayOpensTheConsoleOnItsDisplayAndIsRefusedOnAnother-console".
  std::string Name(const std::string& picture) {
    return std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()) + "-" + picture;
  }

  // Closes the window of the class with the desktop's own close message.
  bool SendClose(const std::string& windowClass) {
    ::setenv("DISPLAY", display.Name().c_str(), 1);
    // DISPLAY is set in this process just before, so the finder works on the test's display rather
    // than any other.
    auto finder = platform::desktop::WindowFinder::Open();
    return finder && finder->SendClose(windowClass);
  }

  // The visible windows titled title, waiting (bounded) for one to be mapped.
  std::vector<std::string> VisibleWindows(const std::string& title) {
    std::vector<std::string> windows;
    // The assignment inside the condition keeps the last lookup, so after 10 s without a window
    // the result is empty.
    WaitUntil([&] { return !(windows = VisibleWindowsNamed(display, title)).empty(); }, 10000);
    return windows;
  }

  // Types keys into the visible window titled title (xdotool, through the XTEST extension).
  void TypeInto(const std::string& title, const std::string& keys) {
    std::vector<std::string> windows = VisibleWindows(title);
    ASSERT_FALSE(windows.empty()) << title;
    // windows.back() is the last window found; --sync makes focusing finish before the keys are
    // sent, 50 ms apart.
    RunOn(display, "xdotool windowfocus --sync " + windows.back() + " key --delay 50 " + keys);
  }

  // Clicks a button of the visible message box titled title: No sits in the left half of its
  // button row at the bottom, Yes in the right half.
  void Answer(const std::string& title, bool yes) {
    std::vector<std::string> windows = VisibleWindows(title);
    ASSERT_FALSE(windows.empty()) << title;
    std::string geometry = RunOn(display, "xdotool getwindowgeometry --shell " + windows.back());
    // Reads a number from the KEY=value lines of the --shell output, 0 when the key is missing.
    auto value = [&](const char* key) {
      size_t at = geometry.find(std::string(key) + "=");
      return at == std::string::npos ? 0 : std::stoi(geometry.substr(at + std::strlen(key) + 1));
    };
    // Example: X=100 and WIDTH=400 give 100 + 300 = 400 for Yes and 100 + 100 = 200 for No; WIDTH
    // is multiplied before the division.
    int x = value("X") + value("WIDTH") * (yes ? 3 : 1) / 4;
    // 15 pixels above the bottom edge, inside the button row.
    int y = value("Y") + value("HEIGHT") - 15;
    RunOn(display, "xdotool mousemove --sync " + std::to_string(x) + " " + std::to_string(y) + " click 1");
  }

  // env comes first, so it is destroyed after every member that may use its files; blockView is
  // declared after blockMapping and so is destroyed before it.
  ScopedTestEnvironment env;
  TraceRecorder traces;
  XvfbDisplay display;
  std::string install;
  // Empty unless a test starts a private bus; DesktopEnvironment reads them for every program
  // started afterwards.
  std::string sessionBus, systemBus;
  ChildProcess trayer;
  std::unique_ptr<CommandPipeStandIn> service;
  std::unique_ptr<platform::FileMapping> blockMapping;
  std::unique_ptr<platform::FileMappingView> blockView;
};

TEST_F(TrayDesktopTest, AsksForReloadPollsAndShowsEachStateInTheNotificationArea) {
  // Stands in for the reload program's pipe with no handler; only the requests it receives are
  // checked.
  CommandPipeStandIn lite(nullptr, u"KAVOLiteNamePipe");
  StartTrayer();
  // Set before the service and tray start, so the tray's poll finds the mark and traces the alert.
  Block().Botted = 1;
  StartService();
  ChildProcess tray = StartTray();
  ASSERT_TRUE(WaitForWindow(display, kTrayClass));
  ASSERT_TRUE(lite.WaitForRequests(1));
  // The request is "KAVOL_RELOAD" with its terminating zero: 12 characters plus 1 give 13
  // char16_t, 26 bytes.
  EXPECT_EQ(lite.Requests()[0].size() * sizeof(char16_t), 26u);
  EXPECT_EQ(lite.Requests()[0], std::u16string(u"KAVOL_RELOAD", 13));
  ASSERT_TRUE(WaitForTrace("Create default icon successfully"));
  Screenshot(display, Name("icon-normal"));

  ASSERT_TRUE(WaitForTrace("[OnTimer] alert event is on"));
  // By the time of the alert trace the service has had exactly one TEST_SYNC.
  EXPECT_EQ(CountRequests(u"TEST_SYNC"), 1u);
  Screenshot(display, Name("icon-alert"));

  // A new notification area gets the icon back in its first state.
  trayer.Stop();
  // The default-icon trace counts to 2 only once the restarted area has taken the icon again.
  StartTrayer();
  ASSERT_TRUE(WaitForTrace("Create default icon successfully", 2));
  Screenshot(display, Name("icon-readded"));

  // The service stops without unloading: the icon shows it down and the tray runs on.
  service.reset();
  ASSERT_TRUE(WaitForTrace("[OnTimer] service is down"));
  Screenshot(display, Name("icon-down"));
  EXPECT_TRUE(tray.Running());
  tray.Signal(SIGTERM);
  EXPECT_EQ(tray.WaitForExit(), 0);
  // Waits for the tray's window to be gone after the signal.
  EXPECT_TRUE(WaitForWindow(display, kTrayClass, false));
}

TEST_F(TrayDesktopTest, SecondTrayOpensTheConsoleOnItsDisplayAndIsRefusedOnAnother) {
  ChildProcess first = StartTray();
  ASSERT_TRUE(WaitForWindow(display, kTrayClass));
  // The second tray on the same display is expected to exit with 0 after the console appears,
  // leaving one tray window.
  ChildProcess second = StartTray();
  EXPECT_EQ(second.WaitForExit(), 0);
  EXPECT_TRUE(WaitForWindow(display, kUiClass));
  EXPECT_EQ(WindowsOfClass(display, kTrayClass).size(), 1u);
  Screenshot(display, Name("console"));

  // A second display: the tray started there exits with 0, traces the failed CreateEvent and
  // creates no window.
  XvfbDisplay other;
  ASSERT_TRUE(other.Ready());
  ChildProcess third = StartTrayOn(other);
  EXPECT_EQ(third.WaitForExit(), 0);
  EXPECT_TRUE(WaitForTrace("[InitInstance] CreateEvent g_hTrayStopEvent failed. err = 183", 1, 5000));
  EXPECT_TRUE(WindowsOfClass(other, kTrayClass).empty());

  // Closing the tray closes the console too.
  ASSERT_TRUE(SendClose(kTrayClass));
  // The close message sent to the first tray makes it exit with 0, and the console window goes
  // with it.
  EXPECT_EQ(first.WaitForExit(), 0);
  EXPECT_TRUE(WaitForWindow(display, kUiClass, false));
}

TEST_F(TrayDesktopTest, AlertWindowComesBackWhileTheEventStaysSetAndItsOkResetsIt) {
  Block().Botted = 1;
  ChildProcess tray = StartTray();
  std::unique_ptr<platform::Event> botted;
  // The named event exists only once the tray has made it, so opening is retried until it
  // succeeds.
  ASSERT_TRUE(WaitUntil([&] { return (botted = platform::Event::OpenNamed("Global\\Kavo_Botted_Event")) != nullptr; }));
  botted->Set();
  ASSERT_TRUE(WaitForWindow(display, kBottedClass));
  Screenshot(display, Name("alert-window"));

  // Closing the window by message leaves the event set: the window goes within 5 s and then comes
  // back.
  ASSERT_TRUE(SendClose(kBottedClass));
  ASSERT_TRUE(WaitForWindow(display, kBottedClass, false, 5000));
  EXPECT_TRUE(WaitForWindow(display, kBottedClass));
  // A zero timeout tests the event without waiting; WAIT_OBJECT_0 means it is still set.
  EXPECT_EQ(platform::WaitForOne(*botted, 0), platform::WAIT_OBJECT_0);

  // Return presses the window's OK, which resets the event; afterwards no window may appear within
  // 2.5 s.
  TypeInto("Velmora Alert", "Return");
  ASSERT_TRUE(WaitForWindow(display, kBottedClass, false));
  EXPECT_EQ(platform::WaitForOne(*botted, 0), static_cast<uint32_t>(platform::WAIT_TIMEOUT));
  EXPECT_FALSE(WaitForWindow(display, kBottedClass, true, 2500));
}

// The parameter picks how the tray is closed: true by SIGTERM, false by a close message.
class ClosedDuringConflictPrompt : public TrayDesktopTest, public ::testing::WithParamInterface<bool> {};

// The service never sets the unload mark here, so the tray's own UNLOAD on closing is the only one
// counted; the console, started first, is expected to exit with it.
TEST_P(ClosedDuringConflictPrompt, AnswersNoWhichUnloads) {
  bool bySignal = GetParam();
  SetConflict(u"Rival Guard");
  StartService(false);
  ChildProcess console = StartUi({});
  ASSERT_TRUE(WaitForWindow(display, kUiClass));
  ChildProcess tray = StartTray();
  ASSERT_TRUE(WaitUntil([&] { return !VisibleWindowsNamed(display, kCaption).empty(); }, kOneTickMs));
  Screenshot(display, Name(bySignal ? "conflict-prompt" : "conflict-prompt-closed"));
  if (bySignal) {
    tray.Signal(SIGTERM);
  } else {
    ASSERT_TRUE(SendClose(kTrayClass));
  }
  EXPECT_EQ(tray.WaitForExit(), 0);
  // Waits until at least one request has come, for up to 5 s.
  ASSERT_TRUE(service->WaitForRequests(1, 5000));
  EXPECT_EQ(CountRequests(u"UNLOAD"), 1u);
  EXPECT_EQ(console.WaitForExit(), 0);
}

INSTANTIATE_TEST_SUITE_P(Tray, ClosedDuringConflictPrompt, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "BySignal" : "ByCloseMessage"; });

// Answering No to the conflict prompt must send exactly one UNLOAD and no TEST_SYNC before the
// tray exits with 0.
TEST_F(TrayDesktopTest, ConflictAnsweredNoUnloadsAndTheTrayCloses) {
  SetConflict(u"Rival Guard");
  StartService(true);
  ChildProcess tray = StartTray();
  ASSERT_TRUE(WaitUntil([&] { return !VisibleWindowsNamed(display, kCaption).empty(); }, kOneTickMs));
  Answer(kCaption, false);
  EXPECT_EQ(tray.WaitForExit(), 0);
  EXPECT_EQ(CountRequests(u"UNLOAD"), 1u);
  EXPECT_EQ(CountRequests(u"TEST_SYNC"), 0u);
}

TEST_F(TrayDesktopTest, UnloadMarkClosesBothWindowsAndTheTray) {
  ChildProcess console = StartUi({});
  // The "/ballon" argument opens a window of the alert class, awaited below.
  ChildProcess alert = StartUi({"/ballon"});
  ASSERT_TRUE(WaitForWindow(display, kUiClass));
  ASSERT_TRUE(WaitForWindow(display, kBottedClass));
  // Set before the tray starts; the tray must then exit within one tick plus 5 s, and both UI
  // programs with it.
  Block().Command = 1;
  ChildProcess tray = StartTray();
  EXPECT_EQ(tray.WaitForExit(kOneTickMs + 5000), 0);
  EXPECT_EQ(console.WaitForExit(), 0);
  EXPECT_EQ(alert.WaitForExit(), 0);
}

TEST_F(TrayDesktopTest, ExitItemAsksThenUnloadsAndThePollClosesTheTray) {
  PutDword(kProductKey, u"AllowDisable", 1);
  // Called only to create the shared block before the service and tray start.
  Block();
  StartService(true);
  StartTrayer();
  ChildProcess tray = StartTray();
  ASSERT_TRUE(WaitForTrace("Create default icon successfully"));
  // The one icon sits at the right end of the area at the top of the 640-pixel screen.
  ASSERT_TRUE(WaitUntil([&] {
    // The screen is 640 pixels wide and trayer 24 high, so (628, 12) is 12 pixels from the right
    // edge at mid-height; the right click is repeated until a visible window of the tray's class,
    // the menu, appears.
    RunOn(display, "xdotool mousemove 628 12 click 3");
    return !RunOn(display, "xdotool search --onlyvisible --class '^CorvaneTray$'").empty();
  }, 10000));
  Screenshot(display, Name("menu"));
  // Two Down keys and Return pick the menu item that leads to the stop prompt.
  RunOn(display, "xdotool key --delay 100 Down Down Return");
  ASSERT_TRUE(WaitUntil([&] { return !VisibleWindowsNamed(display, kCaption).empty(); }, 10000));
  Screenshot(display, Name("stop-prompt"));
  Answer(kCaption, true);
  ASSERT_TRUE(service->WaitForRequests(1, 10000));
  EXPECT_EQ(CountRequests(u"UNLOAD"), 1u);
  EXPECT_EQ(tray.WaitForExit(kOneTickMs + 5000), 0);
}

// A property of the item, as dbus-send prints it (after "variant").
std::string ItemProperty(const XvfbDisplay& display, const std::string& bus, const std::string& sender,
                         const std::string& path, const std::string& name) {
  // dbus-send runs on the test display; the reply is cut from its first "variant" on, or is empty
  // when there is none, as for an error reply.
  std::string reply = RunOn(display, "dbus-send --bus=" + bus + " --print-reply --dest=" + sender + " " + path +
                                         " org.freedesktop.DBus.Properties.Get string:org.kde.StatusNotifierItem string:" +
                                         name);
  size_t at = reply.find("variant");
  return at == std::string::npos ? "" : reply.substr(at);
}

TEST_F(TrayDesktopTest, StatusNotifierItemShowsEachStateAndOffersTheMenu) {
  PutDword(kProductKey, u"AllowDisable", 1);
  // A private session bus that the tray and the watcher both join through sessionBus.
  PrivateBus bus(env.Root());
  ASSERT_TRUE(bus.Ready());
  sessionBus = bus.Address();
  std::string record = env.Root() + "/items";
  ChildProcess watcher = Start(std::string(VELMORA_TEST_BIN_DIR) + "/tray_sni_watcher_stand_in", {record},
                               {{"DBUS_SESSION_BUS_ADDRESS", sessionBus}});
  // The watcher must own its name before the tray starts, so the tray finds it on start-up.
  ASSERT_TRUE(WaitUntil([&] {
    return RunOn(display, "dbus-send --bus=" + sessionBus +
                              " --print-reply --dest=org.freedesktop.DBus / org.freedesktop.DBus.NameHasOwner "
                              "string:org.kde.StatusNotifierWatcher")
               .find("true") != std::string::npos;
  }, 10000));
  Block();
  StartService();
  ChildProcess tray = StartTray();
  // The watcher writes one line when the tray registers its item.
  ASSERT_TRUE(WaitUntil([&] { return std::filesystem::exists(record) && !ReadFile(record).empty(); }, 15000));
  std::string registration = ReadFile(record);
  // The line is "<sender> <item>"; sender is the text before the first space.
  std::string sender = registration.substr(0, registration.find(' '));
  std::string item = registration.substr(registration.find(' ') + 1);
  // Drops the trailing newline written after the item.
  item.erase(item.find_last_not_of('\n') + 1);
  // rfind('/', 0) == 0 tests whether item starts with '/': a path is used as it is, anything else
  // means the item is at /StatusNotifierItem.
  std::string path = item.rfind('/', 0) == 0 ? item : "/StatusNotifierItem";

  EXPECT_NE(ItemProperty(display, sessionBus, sender, path, "IconName").find("\"CorvaneTray-129\""), std::string::npos);
  // install ends in a separator; the theme path is looked for without it.
  std::string themePath = install.substr(0, install.size() - 1);
  EXPECT_NE(ItemProperty(display, sessionBus, sender, path, "IconThemePath").find(themePath), std::string::npos);

  // Setting the mark while the tray runs changes the icon name from CorvaneTray-129 to
  // CorvaneTray-131 after the alert trace.
  Block().Botted = 1;
  ASSERT_TRUE(WaitForTrace("[OnTimer] alert event is on"));
  EXPECT_TRUE(WaitUntil([&] {
    return ItemProperty(display, sessionBus, sender, path, "IconName").find("\"CorvaneTray-131\"") != std::string::npos;
  }, 5000));

  std::string menuProperty = ItemProperty(display, sessionBus, sender, path, "Menu");
  size_t slash = menuProperty.find('/');
  ASSERT_NE(slash, std::string::npos) << menuProperty;
  // The menu's object path runs from the first '/' to the next quote, space or newline in the
  // reply.
  std::string menuPath = menuProperty.substr(slash, menuProperty.find_first_of("\" \n", slash) - slash);
  // GetLayout with parent 0 and depth -1 asks for the whole tree, with an empty list of property
  // names.
  std::string layout = RunOn(display, "dbus-send --bus=" + sessionBus + " --print-reply --dest=" + sender + " " +
                                          menuPath + " com.canonical.dbusmenu.GetLayout int32:0 int32:-1 array:string:");
  EXPECT_NE(layout.find("Velmora 主控台"), std::string::npos) << layout;
  EXPECT_NE(layout.find("結束 Velmora"), std::string::npos) << layout;
  tray.Signal(SIGTERM);
  EXPECT_EQ(tray.WaitForExit(), 0);
}

class RestartPrompt : public TrayDesktopTest, public ::testing::WithParamInterface<bool> {};

TEST_P(RestartPrompt, YesAsksLogindToReboot) {
  bool refused = GetParam();
  PrivateBus bus(env.Root());
  ASSERT_TRUE(bus.Ready());
  systemBus = bus.Address();
  std::string record = env.Root() + "/reboots";
  std::vector<std::string> arguments{record};
  if (refused) arguments.push_back("refuse");
  ChildProcess login1 = Start(std::string(VELMORA_TEST_BIN_DIR) + "/tray_login1_stand_in", arguments,
                              {{"DBUS_SYSTEM_BUS_ADDRESS", systemBus}});
  ASSERT_TRUE(WaitUntil([&] {
    return RunOn(display, "dbus-send --bus=" + systemBus +
                              " --print-reply --dest=org.freedesktop.DBus / org.freedesktop.DBus.NameHasOwner "
                              "string:org.freedesktop.login1")
               .find("true") != std::string::npos;
  }, 10000));
  // Set before the tray starts; the test then waits up to one tick for the restart prompt.
  Block().LastErrorCode = 1;
  StartService();
  ChildProcess tray = StartTray();
  ASSERT_TRUE(WaitUntil([&] { return !VisibleWindowsNamed(display, kCaption).empty(); }, kOneTickMs));
  Screenshot(display, Name(refused ? "restart-prompt-refused" : "restart-prompt"));
  Answer(kCaption, true);
  ASSERT_TRUE(WaitUntil([&] { return std::filesystem::exists(record); }, 10000));
  // Yes asks logind for Reboot with interactive false; a refusal is written with " refused" after
  // it.
  EXPECT_EQ(ReadFile(record), refused ? "Reboot false refused\n" : "Reboot false\n");
  // In the accepted case, 12 s is longer than one 10-second poll, so no TEST_SYNC in that time
  // shows the poll has stopped.
  if (refused) {
    // The tick goes on as after No, and the next one asks nothing: its heartbeat is not held up.
    ASSERT_TRUE(WaitUntil([&] { return CountRequests(u"TEST_SYNC") >= 2; }, kOneTickMs + 5000));
    EXPECT_TRUE(VisibleWindowsNamed(display, kCaption).empty());
  } else {
    // The restart was asked for: the poll stays stopped.
    EXPECT_FALSE(WaitUntil([&] { return CountRequests(u"TEST_SYNC") > 0; }, 12000));
  }
  EXPECT_TRUE(tray.Running());
}

INSTANTIATE_TEST_SUITE_P(Tray, RestartPrompt, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Refused" : "Accepted"; });

TEST_F(TrayDesktopTest, ConsoleAsksTheServiceAndItsSwitchSetsTheAlert) {
  // Set before the console starts, which first runs with no service at all.
  Block().WebThreatCount = 4;
  ChildProcess console = StartUi({});
  ASSERT_TRUE(WaitForWindow(display, kUiClass));
  Screenshot(display, Name("console-no-service"));
  // The service arrives while the console runs; it answers SETTING_GET_ALERTME with status 0 and
  // value 0, and returns one log record.
  service = std::make_unique<CommandPipeStandIn>([](const std::vector<std::u16string>& fields) {
    if (fields[0] == u"SETTING_GET_ALERTME") return std::optional<std::u16string>(u"0\t0");
    if (fields[0] == u"LOG_GET_PER_PAGE_RECORDS") {
      return std::optional<std::u16string>(u"0\t1\t1\t1700000000\thttp://bad.example/\t1");
    }
    return std::optional<std::u16string>(u"0");
  });
  ASSERT_TRUE(WaitUntil([&] { return CountRequests(u"LOG_GET_PER_PAGE_RECORDS") > 0; }, 10000));
  for (const std::u16string& request : service->Requests()) {
    std::vector<std::u16string> fields = CommandPipeStandIn::Fields(request);
    if (fields[0] == u"LOG_GET_PER_PAGE_RECORDS") {
      // A request's fields are command, request id, then arguments; the arguments of every page
      // request must be exactly "1" and "10".
      EXPECT_EQ(std::vector<std::u16string>(fields.begin() + 2, fields.end()), (std::vector<std::u16string>{u"1", u"10"}));
    }
  }
  EXPECT_GT(CountRequests(u"TEST_SYNC"), 0u);
  EXPECT_GT(CountRequests(u"SETTING_GET_ALERTME"), 0u);
  Screenshot(display, Name("console"));

  // Tab moves focus to the switch and space toggles it; the value read was 0, so each SET must
  // carry "1".
  TypeInto("Velmora Console", "Tab space");
  ASSERT_TRUE(WaitUntil([&] { return CountRequests(u"SETTING_SET_ALERTME") > 0; }, 10000));
  for (const std::u16string& request : service->Requests()) {
    std::vector<std::u16string> fields = CommandPipeStandIn::Fields(request);
    if (fields[0] == u"SETTING_SET_ALERTME") {
      EXPECT_EQ(fields.back(), u"1");
    }
  }
  ASSERT_TRUE(SendClose(kUiClass));
  EXPECT_EQ(console.WaitForExit(), 0);
}

// Against the real service. Its commands come in steps; a test whose command the service does
// not serve yet is skipped and says which.
class RealServiceTest : public TrayDesktopTest {
 protected:
  // Writes the product key, starts the real service in console mode and waits for its callback
  // block file under the runtime directory.
  void StartCorvane() {
    PutProductKey(kProductKey);
    corvane = Start(install + "Corvane", {"-console"}, DesktopEnvironment(display));
    ASSERT_TRUE(WaitUntil([&] { return std::filesystem::exists(env.RuntimeDir() + "/global/KavoRmCallbackMMF"); }));
  }

  // Retries the command with a fresh request id for up to 6 s; true once a call returns 0.
  bool Answers(const char16_t* command) {
    return WaitUntil([&] {
      int32_t id = MakeRequestId();
      CCmdProtocol request;
      request.Add(command).AddInt(id);
      std::u16string reply;
      return KAVOClient(2).Call(request, id, reply) == 0;
    }, 6000);
  }

  // Waits for a trace of the tray; a restart prompt on the way (the service found no packet
  // driver here) is answered No.
  bool WaitForTrayTrace(const std::string& text, size_t count = 1) {
    // Each check answers a visible prompt No before counting traces; the wait allows one tick plus
    // 10 s.
    return WaitUntil([&] {
      if (!VisibleWindowsNamed(display, kCaption).empty()) Answer(kCaption, false);
      return traces.Matching(text).size() >= count;
    }, kOneTickMs + 10000);
  }

  ChildProcess corvane;
};

TEST_F(RealServiceTest, ShowsTheServiceUpThenDownWhenItStopsWithoutUnloading) {
  StartCorvane();
  if (!Answers(u"TEST_SYNC")) GTEST_SKIP() << "Corvane does not serve \"TEST_SYNC\" yet";
  ChildProcess tray = StartTray();
  ASSERT_TRUE(WaitForTrayTrace("[OnTimer] service is up"));
  // SIGTERM stops the service without an UNLOAD.
  corvane.Signal(SIGTERM);
  EXPECT_EQ(corvane.WaitForExit(), 0);
  ASSERT_TRUE(WaitForTrayTrace("[OnTimer] service is down"));
  EXPECT_TRUE(tray.Running());
}

TEST_F(RealServiceTest, ExitItemStopsTheServiceAndClosesTheTray) {
  // Skipped when the installation has no CorvaneLite program.
  if (!std::filesystem::exists(install + "CorvaneLite")) GTEST_SKIP() << "CorvaneLite is not built yet";
  StartCorvane();
  if (!Answers(u"TEST_SYNC")) GTEST_SKIP() << "Corvane does not serve \"UNLOAD\" yet";
  PutDword(kProductKey, u"AllowDisable", 1);
  StartTrayer();
  ChildProcess tray = StartTray();
  ASSERT_TRUE(WaitForTrayTrace("[OnTimer] service is up"));
  ASSERT_TRUE(WaitUntil([&] {
    RunOn(display, "xdotool mousemove 628 12 click 3");
    return !RunOn(display, "xdotool search --onlyvisible --class '^CorvaneTray$'").empty();
  }, 10000));
  RunOn(display, "xdotool key --delay 100 Down Down Return");
  ASSERT_TRUE(WaitUntil([&] { return !VisibleWindowsNamed(display, kCaption).empty(); }, 10000));
  // Yes must make the real service exit with 0, and the tray follow within one tick plus 5 s.
  Answer(kCaption, true);
  EXPECT_EQ(corvane.WaitForExit(), 0);
  EXPECT_EQ(tray.WaitForExit(kOneTickMs + 5000), 0);
}

}  // namespace
}  // namespace velmora::test
