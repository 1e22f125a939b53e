// The tray's decisions, driven through a recording desktop, a status block and events made here,
// and stand-ins for the service's and the reload program's pipes.
#include "HVBotAlertTray.h"

#include <gtest/gtest.h>

#include <cstring>
#include <optional>

#include "command_pipe_stand_in.h"
#include "fake_tray_desktop.h"
#include "platform/error.h"
#include "platform/file_mapping.h"
#include "platform/text.h"
#include "platform/wait.h"
#include "registry_values.h"
#include "test_env.h"
#include "trace_recorder.h"

namespace velmora::test {
namespace {

using Lines = std::vector<std::string>;

constexpr char16_t kProductKey[] = u"SOFTWARE\\Halvard\\Halvard Velmora\\CurrentVersion";
const std::string kUi = "HALVARD_BOT_ALERT_AGENT_UI";
const std::string kBotted = "HALVARD_BOT_ALERT_AGENT_BOTTED";
const std::string kRebootBox = "box Velmora 必須重新啟動電腦以更新設定。您是否要立即重新啟動？";
const std::string kConflictBox = "box Halvard Velmora 偵測到與 Velmora 不相容的產品。您是否要繼續使用 Velmora？";

int g_rebootCalls = 0;
// The comma operator counts the call and then yields the answer, so tests can check whether the
// tray asked for a restart.
bool RebootAccepted() { return ++g_rebootCalls, true; }
bool RebootRefused() { return ++g_rebootCalls, false; }

// Keeps only the first field of each request the service received, giving e.g. {"TEST_SYNC"} or
// {"UNLOAD"}.
std::vector<std::string> RequestNames(CommandPipeStandIn& service) {
  std::vector<std::string> names;
  for (const std::u16string& request : service.Requests()) {
    names.push_back(platform::Utf16ToUtf8(CommandPipeStandIn::Fields(request)[0]));
  }
  return names;
}

class TrayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(traces.Listening());
    folder = env.Root() + "/";
    // Each of the three tray icon files the tray loads from its folder is written with the text
    // "png" as content.
    for (const char* id : {"129", "130", "131"}) WriteFile(folder + "CorvaneTray-" + id + ".png", "png");
    g_rebootCalls = 0;
  }

  // Creates the named shared block on first use only, sized to RMCallbackBlock, and keeps mapping
  // and view alive for the whole test; a test that never calls Block() leaves the block missing
  // when the tray starts.
  RMCallbackBlock& Block() {
    if (!blockView) {
      blockMapping = platform::FileMapping::Create("Global\\KavoRmCallbackMMF", sizeof(RMCallbackBlock));
      blockView = blockMapping->Map(platform::FILE_MAP_ALL_ACCESS);
    }
    return *static_cast<RMCallbackBlock*>(blockView->Data());
  }

  // A service that answers TEST_SYNC and UNLOAD; an UNLOAD it answers sets the unload mark first.
  void StartService(const char16_t* unloadResult = u"0", bool marksUnload = true) {
    // TEST_SYNC and any other request get "0"; only UNLOAD gets unloadResult.
    service = std::make_unique<CommandPipeStandIn>([this, unloadResult, marksUnload](const auto& fields) {
      // The mark is written before the reply is returned, so the tray already sees Command == 1 in
      // the block once its UNLOAD call comes back.
      if (fields[0] == u"UNLOAD" && marksUnload) Block().Command = 1;
      return std::optional<std::u16string>(fields[0] == u"UNLOAD" ? unloadResult : u"0");
    });
    ASSERT_TRUE(service->Listening());
  }

  void StartTray() {
    tray = std::make_unique<CBotAlertTray>(desktop, folder);
    // A refusing rebooter by default, so no test can restart the machine unless it swaps in
    // RebootAccepted.
    tray->SetRebooter(RebootRefused);
    ASSERT_TRUE(tray->InitInstance());
  }

  // Delivers the poll timer message straight to the window procedure, so each call is exactly one
  // poll.
  void Tick() { tray->WndProc(WM_TIMER, kPollTimerId, 0); }

  ScopedTestEnvironment env;
  TraceRecorder traces;
  std::string folder;
  FakeTrayDesktop desktop;
  std::unique_ptr<platform::FileMapping> blockMapping;
  std::unique_ptr<platform::FileMappingView> blockView;
  std::unique_ptr<CommandPipeStandIn> service;
  std::unique_ptr<CBotAlertTray> tray;
};

TEST_F(TrayTest, StartsWithReloadRequestIconTimerAndBlock) {
  CommandPipeStandIn lite(nullptr, u"KAVOLiteNamePipe");
  Block().LastErrorCode = 7;
  StartTray();
  ASSERT_TRUE(lite.WaitForRequests(1));
  std::u16string reload = lite.Requests()[0];
  // 26 bytes is 13 UTF-16 units: the 12 characters of the command plus its terminating zero, which
  // is sent as part of the request.
  EXPECT_EQ(reload.size() * sizeof(char16_t), 26u);
  EXPECT_EQ(reload, std::u16string(u"KAVOL_RELOAD", 13));
  // Starting adds the icon in state 0 with file 129 and starts timer 1 at 10000 ms, and nothing
  // else on the desktop.
  EXPECT_EQ(desktop.Calls(), (Lines{"icon 0 129", "timer 1 10000"}));
  EXPECT_TRUE(tray->BlockOpen());
  Lines lines = traces.Lines();
  for (const char* line : {"8 KAVOcl_Common [KAVOClient] Send KAVOL_RELOAD", "8 HVBotAlertTray Create default icon successfully",
                           "8 HVBotAlertTray RMCallbackMMF.Initial succeeded Last error code = 7",
                           "8 HVBotAlertTray EventTriggerThread >>>"}) {
    EXPECT_NE(std::find(lines.begin(), lines.end(), line), lines.end()) << line;
  }
}

TEST_F(TrayTest, MissingBlockShowsServiceDownAndIsReopenedOncePerTick) {
  StartService();
  StartTray();
  EXPECT_FALSE(tray->BlockOpen());
  // Error 2 here is the trace of opening a block that does not exist yet.
  EXPECT_TRUE(traces.Has("5 HVBotAlertTray RMCallbackMMF.Initial failed. err = 2"));
  EXPECT_TRUE(traces.Has("5 Kavocl_RMCallbackMMF [CRMCallbackMMF::Initial] OpenFileMapping failed. err = 2"));
  desktop.ClearCalls();
  Tick();
  Tick();
  // With no block each tick shows state 1 and file 130, once per tick.
  EXPECT_EQ(desktop.Calls(), (Lines{"icon 1 130", "icon 1 130"}));
  EXPECT_EQ(traces.Matching("reinitial").size(), 2u);
  // Three failed opens: one at start and one per tick.
  EXPECT_EQ(traces.Matching("OpenFileMapping failed").size(), 3u);
  EXPECT_TRUE(service->Requests().empty());

  // The block now exists; the next tick reopens it but still shows state 1 and sends nothing, and
  // only the tick after that shows state 0.
  Block();
  Tick();
  EXPECT_TRUE(traces.Has("5 HVBotAlertTray RMCallbackMMF reinitial succeeded"));
  EXPECT_EQ(desktop.LastIconState(), 1);
  EXPECT_TRUE(service->Requests().empty());
  Tick();
  EXPECT_EQ(desktop.LastIconState(), 0);
  EXPECT_TRUE(traces.Has("8 HVBotAlertTray [OnTimer] service is up"));
}

TEST_F(TrayTest, ShortMappingIsRefusedNotReadPast) {
  // Sixteen bytes are fewer than RMCallbackBlock needs, so mapping a full block view fails with
  // error 13 and the tray keeps the block closed.
  auto shortMapping = platform::FileMapping::Create("Global\\KavoRmCallbackMMF", 16);
  ASSERT_NE(shortMapping, nullptr);
  StartTray();
  EXPECT_FALSE(tray->BlockOpen());
  EXPECT_TRUE(traces.Has("5 Kavocl_RMCallbackMMF [CRMCallbackMMF::Initial] MapViewOfFile failed. err = 13"));
}

struct TickCase {
  const char* name;
  int32_t lastErrorCode = 0;
  const char16_t* conflict = u"";
  int32_t command = 0;
  int32_t botted = 0;
  uint32_t webThreats = 0;
  bool eventSet = false;
  bool serviceUp = true;
  // Answers for the message boxes of this tick, used in order, one per box.
  std::vector<int> answers = {};
  bool rebootAccepted = false;
  // Expected:
  Lines boxes = {};
  // The icon state, the other fields and the table rows together record which decisions one tick
  // takes for each block and service setup.
  int icon = -1;  // the last icon state shown this tick, -1 none
  bool pollRunning = true;
  std::vector<std::string> requests = {};
  Lines closes = {};
  bool askedReboot = false;
  bool askedConflict = false;
  const char* trace = nullptr;
};

void PrintTo(const TickCase& c, std::ostream* out) { *out << c.name; }

class TickTable : public TrayTest, public ::testing::WithParamInterface<TickCase> {};

TEST_P(TickTable, DecidesIconPromptsRequestsAndCloses) {
  const TickCase& c = GetParam();
  RMCallbackBlock& block = Block();
  block.LastErrorCode = c.lastErrorCode;
  block.Command = c.command;
  block.Botted = c.botted;
  block.WebThreatCount = c.webThreats;
  std::u16string conflict(c.conflict);
  // Copies the name without a terminator, into a block that may already hold earlier data.
  std::copy(conflict.begin(), conflict.end(), block.ConflictProduct);
  if (c.serviceUp) StartService();
  StartTray();
  // Set after StartTray, which installed RebootRefused.
  tray->SetRebooter(c.rebootAccepted ? RebootAccepted : RebootRefused);
  std::unique_ptr<platform::Event> botted = platform::Event::OpenNamed("Global\\Kavo_Botted_Event");
  ASSERT_NE(botted, nullptr);
  if (c.eventSet) botted->Set();
  desktop.AddWindow(kUi);
  desktop.AddWindow(kBotted);
  // Queued answers are consumed by the boxes the tick opens, in order.
  desktop.answers.assign(c.answers.begin(), c.answers.end());
  desktop.ClearCalls();

  Tick();

  EXPECT_EQ(desktop.CallsStartingWith("box "), c.boxes);
  EXPECT_EQ(desktop.LastIconState(), c.icon);
  EXPECT_EQ(desktop.TimerRunning(kPollTimerId), c.pollRunning);
  // Cases with serviceUp false have no service, so no request list is compared.
  if (service) {
    EXPECT_EQ(RequestNames(*service), c.requests);
  }
  EXPECT_EQ(desktop.CallsStartingWith("close "), c.closes);
  EXPECT_EQ(tray->AskedReboot(), c.askedReboot);
  EXPECT_EQ(tray->AskedConflict(), c.askedConflict);
  if (c.trace) {
    EXPECT_TRUE(traces.Has(c.trace)) << c.trace;
  }
  // Every tick traces the error code and the command it read, whichever branch it then takes.
  EXPECT_TRUE(traces.Has("8 HVBotAlertTray [OnTimer] Last Error Code= " + std::to_string(c.lastErrorCode)));
  EXPECT_TRUE(traces.Has("8 HVBotAlertTray [OnTimer] Command= " + std::to_string(c.command)));
}

// Unloading closes the console window, then the alert window, then the tray itself.
const Lines kClosesOnUnload = {"close " + kUi, "close " + kBotted, "close tray"};

INSTANTIATE_TEST_SUITE_P(
    Tray, TickTable,
    ::testing::Values(
        TickCase{.name = "AllClear", .icon = 0, .requests = {"TEST_SYNC"}, .trace = "8 HVBotAlertTray [OnTimer] service is up"},
        TickCase{.name = "ServiceSilent", .serviceUp = false, .icon = 1, .trace = "8 HVBotAlertTray [OnTimer] service is down"},
        TickCase{.name = "Botted", .botted = 1, .icon = 2, .requests = {"TEST_SYNC"},
                 .trace = "8 HVBotAlertTray [OnTimer] alert event is on"},
        TickCase{.name = "BottedOtherThanOne", .botted = 2, .icon = 0, .requests = {"TEST_SYNC"}},
        TickCase{.name = "WebThreatsWithoutEvent", .webThreats = 3, .icon = 2, .requests = {"TEST_SYNC"}},
        TickCase{.name = "EventSet", .eventSet = true, .icon = 2, .requests = {"TEST_SYNC"}},
        TickCase{.name = "BottedButServiceSilent", .botted = 1, .serviceUp = false, .icon = 1},
        TickCase{.name = "RestartAnsweredNo", .lastErrorCode = 1, .answers = {IDNO}, .boxes = {kRebootBox}, .icon = 0,
                 .requests = {"TEST_SYNC"}, .askedReboot = true},
        TickCase{.name = "RestartBoxClosed", .lastErrorCode = 1, .answers = {0}, .boxes = {kRebootBox}, .icon = 0,
                 .requests = {"TEST_SYNC"}, .askedReboot = true},
        TickCase{.name = "RestartAccepted", .lastErrorCode = 1, .answers = {IDYES}, .rebootAccepted = true,
                 .boxes = {kRebootBox}, .pollRunning = false},
        TickCase{.name = "RestartRefused", .lastErrorCode = 1, .answers = {IDYES}, .boxes = {kRebootBox}, .icon = 0,
                 .requests = {"TEST_SYNC"}, .askedReboot = true},
        TickCase{.name = "OtherErrorCodeNoPrompt", .lastErrorCode = 2, .icon = 0, .requests = {"TEST_SYNC"}},
        TickCase{.name = "ConflictKept", .conflict = u"Rival", .answers = {IDYES}, .boxes = {kConflictBox}, .icon = 0,
                 .requests = {"TEST_SYNC"}, .askedConflict = true},
        TickCase{.name = "ConflictBoxClosed", .conflict = u"Rival", .answers = {0}, .boxes = {kConflictBox}, .icon = 0,
                 .requests = {"TEST_SYNC"}, .askedConflict = true},
        TickCase{.name = "ConflictRefusedUnloads", .conflict = u"Rival", .answers = {IDNO}, .boxes = {kConflictBox},
                 .pollRunning = false, .requests = {"UNLOAD"},
                 .closes = {"close " + kUi, "close " + kUi, "close " + kBotted, "close tray"}},
        TickCase{.name = "ConflictRefusedServiceSilent", .conflict = u"Rival", .serviceUp = false, .answers = {IDNO},
                 .boxes = {kConflictBox}, .icon = 1, .pollRunning = false, .closes = {"close " + kUi}},
        TickCase{.name = "BothPromptsRestartFirst", .lastErrorCode = 1, .conflict = u"Rival", .answers = {IDNO, IDYES},
                 .boxes = {kRebootBox, kConflictBox}, .icon = 0, .requests = {"TEST_SYNC"}, .askedReboot = true,
                 .askedConflict = true},
        TickCase{.name = "Unloaded", .command = 1, .pollRunning = false, .closes = kClosesOnUnload}),
    [](const ::testing::TestParamInfo<TickCase>& info) { return std::string(info.param.name); });

// Both prompts appear on the first tick, restart answered No and conflict Yes; the second tick
// opens no box, giving two boxes in all.
TEST_F(TrayTest, EachPromptIsAskedOnceARun) {
  Block().LastErrorCode = 1;
  std::u16string name = u"Rival";
  std::copy(name.begin(), name.end(), Block().ConflictProduct);
  StartService();
  StartTray();
  desktop.answers = {IDNO, IDYES};
  Tick();
  Tick();
  EXPECT_EQ(desktop.CallsStartingWith("box ").size(), 2u);
}

TEST_F(TrayTest, RestartAcceptedAsksNoMoreAndStopsPolling) {
  Block().LastErrorCode = 1;
  StartService();
  StartTray();
  tray->SetRebooter(RebootAccepted);
  desktop.answers = {IDYES};
  Tick();
  // The rebooter ran once; polling stopped and no TEST_SYNC was sent after the accepted restart.
  EXPECT_EQ(g_rebootCalls, 1);
  EXPECT_FALSE(desktop.TimerRunning(kPollTimerId));
  EXPECT_TRUE(service->Requests().empty());
}

TEST_F(TrayTest, ConflictNameIsReadAsAtMost511Units) {
  RMCallbackBlock& block = Block();
  // The name fills the whole array with no terminator; the tray still shows one conflict box and
  // goes on to state 0.
  std::fill(std::begin(block.ConflictProduct), std::end(block.ConflictProduct), u'x');
  StartService();
  StartTray();
  desktop.answers = {IDYES};
  Tick();
  EXPECT_EQ(desktop.CallsStartingWith("box ").size(), 1u);
  EXPECT_EQ(desktop.LastIconState(), 0);
}

TEST_F(TrayTest, CloseDuringConflictPromptAnswersNoAndUnloads) {
  std::u16string name = u"Rival";
  std::copy(name.begin(), name.end(), Block().ConflictProduct);
  // This service does not set the unload mark, so any closing seen here comes from WM_CLOSE and
  // the refused conflict.
  StartService(u"0", false);
  StartTray();
  desktop.AddWindow(kUi);
  // WM_CLOSE arrives while the conflict box is open; the box is then answered No whatever is
  // queued.
  desktop.duringBox = [this] { tray->WndProc(WM_CLOSE, 0, 0); };
  desktop.answers = {IDYES};
  Tick();
  Lines calls = desktop.Calls();
  auto at = [&](const std::string& call) { return std::find(calls.begin(), calls.end(), call) - calls.begin(); };
  // Order checked: the No answer, then state 2 with file 129, then the window is destroyed.
  EXPECT_LT(at("prompt no"), at("icon 2 129"));
  EXPECT_LT(at("icon 2 129"), at("destroy"));
  // The alert thread closes the console as the tray closes; the refused conflict closes it again.
  EXPECT_EQ(calls.back(), "close " + kUi);
  EXPECT_EQ(desktop.CallsStartingWith("close ").size(), 2u);
  // The refused conflict still sends UNLOAD, but AskedConflict stays false.
  EXPECT_EQ(RequestNames(*service), (std::vector<std::string>{"UNLOAD"}));
  EXPECT_FALSE(tray->AskedConflict());
  EXPECT_TRUE(traces.Has("8 HVBotAlertTray [EventTriggerThread] g_hTrayStopEvent happened"));
  // A later tick sends no second UNLOAD.
  Tick();
  EXPECT_EQ(RequestNames(*service).size(), 1u);
}

TEST_F(TrayTest, CloseDuringRestartPromptAsksNothingMore) {
  Block().LastErrorCode = 1;
  StartService();
  StartTray();
  desktop.duringBox = [this] { tray->WndProc(WM_CLOSE, 0, 0); };
  desktop.answers = {IDYES};
  Tick();
  // Closing during the restart box keeps the rebooter from running and sends no request, although
  // Yes was queued.
  EXPECT_EQ(g_rebootCalls, 0);
  EXPECT_TRUE(service->Requests().empty());
  EXPECT_EQ(desktop.CallsStartingWith("box ").size(), 1u);
}

struct ClickCase {
  const char* name;
  std::vector<uint32_t> mouse;
  bool clickTimerFires;
  bool uiWindow;
  Lines expected;
};

void PrintTo(const ClickCase& c, std::ostream* out) { *out << c.name; }

class ClickTable : public TrayTest, public ::testing::WithParamInterface<ClickCase> {};

TEST_P(ClickTable, OpensMenuOrConsole) {
  const ClickCase& c = GetParam();
  // AllowDisable set to the number 1, so every menu in this table lists the exit item 32772.
  PutDword(kProductKey, u"AllowDisable", 1);
  StartTray();
  if (c.uiWindow) desktop.AddWindow(kUi);
  desktop.ClearCalls();
  // The mouse message goes in as the last parameter of the tray callback, as the table lists it.
  for (uint32_t message : c.mouse) tray->WndProc(kTrayCallbackMessage, kTrayIconId, message);
  // Stands in for the double-click wait ending: a single left click arms timer 513 for 400 ms and
  // shows the menu only when it fires.
  if (c.clickTimerFires) tray->WndProc(WM_TIMER, kClickTimerId, 0);
  EXPECT_EQ(desktop.Calls(), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Tray, ClickTable,
    ::testing::Values(
        ClickCase{"SingleLeftClickWaitsForDoubleClickTime", {WM_LBUTTONDOWN}, true, false,
                  {"timer 513 400", "kill 513", "menu 32771 32772"}},
        ClickCase{"DoubleClickBringsConsoleForward", {WM_LBUTTONDOWN, WM_LBUTTONDBLCLK}, false, true,
                  {"timer 513 400", "kill 513", "forward HALVARD_BOT_ALERT_AGENT_UI"}},
        ClickCase{"RightClickShowsMenuAtOnce", {WM_RBUTTONDOWN}, false, false, {"menu 32771 32772"}},
        ClickCase{"OtherMouseMessagesIgnored", {0x0200, 0x0202, 0x0205}, false, false, {}}),
    [](const ::testing::TestParamInfo<ClickCase>& info) { return std::string(info.param.name); });

TEST_F(TrayTest, DoubleClickStartsConsoleWhenItIsNotOpen) {
  StartTray();
  desktop.ClearCalls();
  tray->WndProc(kTrayCallbackMessage, kTrayIconId, WM_LBUTTONDBLCLK);
  // Without a console window the click timer is killed and the console program is started by its
  // quoted path in the tray folder.
  EXPECT_EQ(desktop.Calls(), (Lines{"kill 513", "start \"" + folder + "CorvaneUI\""}));
}

struct AllowDisableCase {
  const char* name;
  std::optional<uint32_t> number;
  const char16_t* text;
  bool exitOffered;
};

void PrintTo(const AllowDisableCase& c, std::ostream* out) { *out << c.name; }

class AllowDisableTable : public TrayTest, public ::testing::WithParamInterface<AllowDisableCase> {};

TEST_P(AllowDisableTable, ExitItemOnlyForTheNumberOne) {
  const AllowDisableCase& c = GetParam();
  // Another value makes the key exist in every case, so only the AllowDisable value itself
  // decides.
  PutText(kProductKey, u"Other", u"x");
  if (c.number) PutDword(kProductKey, u"AllowDisable", *c.number);
  if (c.text) PutText(kProductKey, u"AllowDisable", c.text);
  // Only a DWORD equal to 1 offers the exit item; zero, two, no value or the text "1" do not.
  EXPECT_EQ(CBotAlertTray::IsDisableAllowed(), c.exitOffered);
  StartTray();
  tray->WndProc(kTrayCallbackMessage, kTrayIconId, WM_RBUTTONDOWN);
  EXPECT_EQ(desktop.CallsStartingWith("menu").back(), c.exitOffered ? "menu 32771 32772" : "menu 32771");
}

INSTANTIATE_TEST_SUITE_P(Tray, AllowDisableTable,
                         ::testing::Values(AllowDisableCase{"Missing", std::nullopt, nullptr, false},
                                           AllowDisableCase{"Zero", 0u, nullptr, false},
                                           AllowDisableCase{"One", 1u, nullptr, true},
                                           AllowDisableCase{"Two", 2u, nullptr, false},
                                           AllowDisableCase{"TextOne", std::nullopt, u"1", false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(TrayTest, NoProductKeyMeansNoExitItem) { EXPECT_FALSE(CBotAlertTray::IsDisableAllowed()); }

TEST_F(TrayTest, ExitItemAsksThenClosesConsoleAndUnloads) {
  PutDword(kProductKey, u"AllowDisable", 1);
  Block();
  StartService(u"0", false);
  StartTray();
  desktop.AddWindow(kUi);
  desktop.answers = {IDNO, IDYES};
  // The first exit is answered No and sends nothing; the second is answered Yes.
  tray->WndProc(WM_COMMAND, IDM_EXIT, 0);
  EXPECT_TRUE(service->Requests().empty());
  tray->WndProc(WM_COMMAND, IDM_EXIT, 0);
  EXPECT_EQ(desktop.CallsStartingWith("box "),
            (Lines{"box 您是否要立即停止 Velmora？", "box 您是否要立即停止 Velmora？"}));
  // Yes closes the console window and sends UNLOAD; the tray window is not destroyed here.
  EXPECT_EQ(desktop.CallsStartingWith("close "), (Lines{"close " + kUi}));
  EXPECT_EQ(RequestNames(*service), (std::vector<std::string>{"UNLOAD"}));
  EXPECT_TRUE(desktop.CallsStartingWith("destroy").empty());
}

TEST_F(TrayTest, UnloadResultIsReadAsSigned32Bits) {
  for (const auto& [reply, result] : std::vector<std::pair<const char16_t*, int>>{
           {u"0", 0}, {u"-1", -1}, {u"5\textra", 5}, {u"4294967295", -1}}) {
    StartService(reply, false);
    CBotAlertTray caller(desktop, folder);
    EXPECT_EQ(caller.SendUnload(), result) << platform::Utf16ToUtf8(reply);
    service.reset();
  }
  CBotAlertTray caller(desktop, folder);
  // With no service left both calls return -1.
  EXPECT_EQ(caller.SendUnload(), -1);
  EXPECT_EQ(caller.TestSync(), -1);
}

TEST_F(TrayTest, ReloadWithoutReloadProgramFailsQuietly) {
  CBotAlertTray caller(desktop, folder);
  // With no reload pipe the call returns 2, the same error the pipe client traces.
  EXPECT_EQ(caller.SendReloadToLite(), 2);
  EXPECT_TRUE(traces.Has("5 KAVOcl_Common Initial pipe client failed! err=2"));
}

TEST_F(TrayTest, TaskbarCreatedAddsIconInStateZero) {
  Block().Botted = 1;
  StartService();
  StartTray();
  Tick();
  ASSERT_EQ(desktop.LastIconState(), 2);
  desktop.ClearCalls();
  // The taskbar-created message is answered with 1 and adds the icon again in state 0, though the
  // last state shown was 2.
  EXPECT_EQ(tray->WndProc(FakeTrayDesktop::kTaskbarCreated, 0, 0), 1);
  EXPECT_EQ(desktop.Calls(), (Lines{"icon 0 129"}));
}

TEST_F(TrayTest, RefusedIconAndMissingIconFileAreTracedAndTheTrayRunsOn) {
  std::remove((folder + "CorvaneTray-130.png").c_str());
  desktop.iconAccepted = false;
  StartService();
  StartTray();
  EXPECT_TRUE(traces.Has("8 HVBotAlertTray Create default icon fail"));
  Block();
  service.reset();
  // With the service gone the tick needs state 1 and file 130, which was removed, so both failures
  // are traced and the tray goes on.
  Tick();
  EXPECT_TRUE(traces.Has("8 HVBotAlertTray Change default icon fail"));
  EXPECT_TRUE(traces.Has("5 HVBotAlertTray [UpdateTrayIcon] icon " + folder + "CorvaneTray-130.png missing"));
}

TEST_F(TrayTest, SecondTrayOfAnotherDisplayIsRefusedByTheStopEvent) {
  // Another holder of the stop event makes creating it fail with 183, and InitInstance then
  // returns false.
  auto firstTray = platform::Event::CreateNamed("Global\\KAVO_TRAY_STOP_EVENT", true, false);
  CBotAlertTray second(desktop, folder);
  EXPECT_FALSE(second.InitInstance());
  EXPECT_TRUE(traces.Has("5 HVBotAlertTray [InitInstance] CreateEvent g_hTrayStopEvent failed. err = 183"));
  EXPECT_EQ(desktop.CallsStartingWith("icon "), (Lines{"icon 0 129", "icon 2 129"}));
}

TEST_F(TrayTest, SecondTrayOfTheSameDisplayOpensTheConsole) {
  desktop.AddWindow("HALVARD_BOT_ALERT_AGENT_TRAY");
  CBotAlertTray second(desktop, folder);
  // A tray window already on this display makes Run start the console program and return 0 without
  // making a second tray.
  EXPECT_EQ(second.Run(), 0);
  EXPECT_EQ(desktop.Calls(), (Lines{"start \"" + folder + "CorvaneUI\""}));
}

TEST_F(TrayTest, WindowThatCannotBeMadeEndsTheStartSilently) {
  // Run still returns 0 when the window cannot be made, and nothing reaches the desktop.
  desktop.createFails = true;
  CBotAlertTray tray(desktop, folder);
  EXPECT_EQ(tray.Run(), 0);
  EXPECT_TRUE(desktop.Calls().empty());
}

TEST_F(TrayTest, AlertThreadStartsTheAlertWindowOnlyWhenNeitherShownNorStarting) {
  StartTray();
  auto botted = platform::Event::OpenNamed("Global\\Kavo_Botted_Event");
  const std::string balloon = "start \"" + folder + "CorvaneUI\" /ballon";
  // Shown already: nothing started.
  desktop.AddWindow(kBotted);
  botted->Set();
  // The alert window is shown, so nothing is started within 2.5 seconds although the event is set.
  EXPECT_FALSE(WaitUntil([&] { return !desktop.CallsStartingWith("start").empty(); }, 2500));
  // Missing: started once; while that process runs without a window yet, not again.
  desktop.RemoveWindow(kBotted);
  ASSERT_TRUE(WaitUntil([&] { return desktop.CallsStartingWith("start").size() == 1; }, 5000));
  EXPECT_EQ(desktop.CallsStartingWith("start")[0], balloon);
  // While the started program runs without a window yet, it is not started again.
  desktop.SetProgramRunning(true);
  EXPECT_FALSE(WaitUntil([&] { return desktop.CallsStartingWith("start").size() > 1; }, 2500));
  // It ended without a window while the event stays set: started again.
  desktop.SetProgramRunning(false);
  // Once it has ended with the event still set, the program is started a second time with the same
  // /ballon command.
  EXPECT_TRUE(WaitUntil([&] { return desktop.CallsStartingWith("start").size() == 2; }, 5000));
  botted->Reset();
}

TEST_F(TrayTest, CloseEndsTheAlertThreadPromptlyAndClosesTheConsole) {
  StartTray();
  auto botted = platform::Event::OpenNamed("Global\\Kavo_Botted_Event");
  desktop.AddWindow(kBotted);
  desktop.AddWindow(kUi);
  botted->Set();  // the thread is in its one-second pause
  // The close must end the alert thread during its pause; it closes only the console, destroys the
  // window last and stops the poll timer.
  tray->WndProc(WM_CLOSE, 0, 0);
  Lines calls = desktop.Calls();
  EXPECT_EQ(desktop.CallsStartingWith("close "), (Lines{"close " + kUi}));
  EXPECT_EQ(calls.back(), "destroy");
  EXPECT_FALSE(desktop.TimerRunning(kPollTimerId));
  Lines lines = traces.Lines();
  EXPECT_NE(std::find(lines.begin(), lines.end(), "8 HVBotAlertTray [EventTriggerThread] g_hTrayStopEvent happened"),
            lines.end());
  // After close no stop event remains to open.
  EXPECT_EQ(platform::Event::OpenNamed("Global\\KAVO_TRAY_STOP_EVENT"), nullptr);
}

TEST(RebootSystem, WithoutASystemBusTheRestartIsNotRequested) {
  ScopedTestEnvironment env;
  // The bus address is saved and restored after the check, so other tests see the environment
  // unchanged.
  const char* saved = ::getenv("DBUS_SYSTEM_BUS_ADDRESS");
  std::string keep = saved ? saved : "";
  ::setenv("DBUS_SYSTEM_BUS_ADDRESS", ("unix:path=" + env.Root() + "/no-bus").c_str(), 1);
  // The address points at a socket that does not exist, so RebootSystem must return false.
  EXPECT_FALSE(RebootSystem());
  if (saved) {
    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", keep.c_str(), 1);
  } else {
    ::unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
  }
}

}  // namespace
}  // namespace velmora::test
