/*
 * Brings the agent's runtime up and takes it down again. Initial runs its steps in a fixed order:
 * named events, the shared status block, registry settings, traffic-analysis set-up, libcurl's
 * global state, the configuration, the ten worker threads, the saved counters, the proxy hand-over
 * and, when InstQuor is 1, the URL-filter notification. It stops at the first step it treats as
 * fatal and keeps that step's message for InitialFailure. A file-local AgentState records what was
 * made, so Uninitial, called after WaitForWorkerThreads, releases only that. RmURLFilterNotify
 * runs on the filter's calls and records each HTTP address it is told of into the status block and
 * the event list.
 */
#include "HVBotAlertAgent.h"

#include <curl/curl.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cstring>
#include <string>
#include <system_error>

#include "AgentConfig.h"
#include "NetworkMonitor.h"
#include "Packetdispatcher.h"
#include "ParsePacketResult.h"
#include "PcapMonitor.h"
#include "SendToBackend.h"
#include "dhcpl_DhcpListen.h"
#include "dl_DebugLog.h"
#include "kavo_FetchCmd.h"
#include "kavo_ProcessCmd.h"
#include "kavo_RegData.h"
#include "kavo_Schedule.h"
#include "platform/error.h"
#include "platform/file_mapping.h"
#include "platform/profile.h"
#include "platform/text.h"

// Created under fixed names by CreateEvents and reset by Uninitial, so these are only valid
// between the two calls.
std::unique_ptr<platform::Event> g_hSvcStopEvent;
std::unique_ptr<platform::Event> g_hAlertMeEvent;
std::unique_ptr<platform::Event> g_hFetchCommandThreadReady;
// One event per command queue, named from kQueueEventPrefix and the index; a failed creation is
// not checked and leaves that slot null.
std::unique_ptr<platform::Event> g_hQueueEvents[kCommandQueueCount];
// Points into the mapped view made by CreateStatusBlock; null before it and again after Uninitial.
RMCallbackBlock* g_pRMCallbackBlock = nullptr;
std::mutex g_CommandQueueLock;
std::mutex g_SendLock;
// Filled by HvpxUrlfReadConfig during Initial; its CredScrThreshold is read atomically by
// RmURLFilterNotify.
HVPX_URLF_CONFIG g_UrlFilterConfig;

namespace {

constexpr char16_t kModule[] = u"HVBotAlertAgent";
constexpr size_t kCounterTextChars = 32;

int AsInt(uint32_t value) { return static_cast<int>(value); }

// Each wrapper fits one worker body to the (int) signature of WorkerThreadEntry; only
// ProcessCmdThread uses the argument, as its queue index.
void RunMonitorConfigDirectory(int) { MonitorConfigDirectory(g_hSvcStopEvent.get()); }
void RunMonitorThread(int) { MonitorThread(g_hSvcStopEvent.get()); }
void RunMonitorPcapDirectory(int) { MonitorPcapDirectory(g_hSvcStopEvent.get()); }
void RunSendToBackendThread(int) { _SendToBackendThread(g_hSvcStopEvent.get()); }
void RunScheduleThread(int) { ScheduleThread(nullptr); }
void RunFetchCmdThread(int) { FetchCmdThread(); }
void RunProcessCmdThread(int index) { ProcessCmdThread(index); }

// In start order: MonitorConfigDirectory, MonitorThread, MonitorPcapDirectory,
// _SendToBackendThread, ScheduleThread, FetchCmdThread, then ProcessCmdThread 0 to 3.
constexpr WorkerThreadEntry kWorkerThreads[] = {
    {u"MonitorConfigDirectory", &RunMonitorConfigDirectory, 0},
    {u"MonitorThread", &RunMonitorThread, 0},
    {u"MonitorPcapDirectory", &RunMonitorPcapDirectory, 0},
    {u"_SendToBackendThread", &RunSendToBackendThread, 0},
    {u"ScheduleThread", &RunScheduleThread, 0},
    {u"FetchCmdThread", &RunFetchCmdThread, 0},
    {u"ProcessCmdThread", &RunProcessCmdThread, 0},
    {u"ProcessCmdThread", &RunProcessCmdThread, 1},
    {u"ProcessCmdThread", &RunProcessCmdThread, 2},
    {u"ProcessCmdThread", &RunProcessCmdThread, 3},
};

// What Initial got as far as creating, so that Uninitial releases exactly that.
struct AgentState {
  std::unique_ptr<platform::FileMapping> blockMapping;
  std::unique_ptr<platform::FileMappingView> blockView;
  std::vector<std::thread> threads;
  // Each flag is set only after its step succeeded and cleared when Uninitial undoes the step, so
  // a second Uninitial does not repeat that work.
  bool curlInitialised = false;
  bool countersLoaded = false;
  bool notifyRegistered = false;
};

// A function-local static, built on first use and shared by Initial, WaitForWorkerThreads and
// Uninitial.
AgentState& State() {
  static AgentState state;
  return state;
}

std::u16string ConfigFile() { return platform::Utf8ToUtf16(ConfigFilePath()); }

// Text of the last failed Initial step, with its error filled in; cleared at the start of every
// Initial.
std::u16string g_initialFailure;

// message holds one %d, for the error.
uint32_t FailWith(int line, const char16_t* message, uint32_t error) {
  DebugTraceW(5, kModule, line, message, AsInt(error));
  g_initialFailure = platform::StringFormatW(message, AsInt(error));
  return error;
}

uint32_t CreateEvents() {
  // A stop event that exists already belongs to a running instance: ours must not keep it.
  g_hSvcStopEvent = platform::Event::CreateNamed(kSvcStopEventName, true, false);
  // Read straight after the create because ERROR_ALREADY_EXISTS comes with a valid handle, so the
  // handle alone cannot tell a second instance apart.
  uint32_t error = platform::GetLastError();
  if (!g_hSvcStopEvent || error == platform::ERROR_ALREADY_EXISTS) {
    g_hSvcStopEvent.reset();
    return FailWith(__LINE__, u"[Initial] CreateEvent g_hSvcStopEvent failed. err = %d", error);
  }
  g_hAlertMeEvent = platform::Event::CreateNamed(kAlertMeEventName, true, false);
  if (!g_hAlertMeEvent) {
    return FailWith(__LINE__, u"[Initial] CreateEvent g_hAlertMeEvent  failed. err = %d", platform::GetLastError());
  }
  g_hFetchCommandThreadReady = platform::Event::CreateNamed(kFetchThreadReadyEventName, true, false);
  if (!g_hFetchCommandThreadReady) {
    return FailWith(__LINE__, u"[Initial] CreateEvent g_hFetchCommandThreadReady  failed. err = %d",
                    platform::GetLastError());
  }
  for (int i = 0; i < kCommandQueueCount; ++i) {
    std::u16string name = platform::StringFormatW(u"%s_%d", kQueueEventPrefix, i);
    g_hQueueEvents[i] = platform::Event::CreateNamed(platform::Utf16ToUtf8(name), true, false);
  }
  return platform::ERROR_SUCCESS;
}

// A block that another process (the tray) still holds is attached to and zeroed as well.
uint32_t CreateStatusBlock() {
  AgentState& state = State();
  state.blockMapping = platform::FileMapping::Create(kRMCallbackBlockName, sizeof(RMCallbackBlock));
  if (!state.blockMapping) {
    return FailWith(__LINE__, u"[Initial] CreateFileMapping failed. err = %d", platform::GetLastError());
  }
  state.blockView = state.blockMapping->Map(platform::FILE_MAP_ALL_ACCESS);
  // A view smaller than the structure fails with ERROR_INVALID_DATA, so later field accesses stay
  // inside the mapping.
  if (!state.blockView || state.blockView->Size() < sizeof(RMCallbackBlock)) {
    uint32_t error = state.blockView ? platform::ERROR_INVALID_DATA : platform::GetLastError();
    state.blockView.reset();
    return FailWith(__LINE__, u"[Initial] MapViewOfFile failed. err = %d", error);
  }
  std::memset(state.blockView->Data(), 0, sizeof(RMCallbackBlock));
  g_pRMCallbackBlock = static_cast<RMCallbackBlock*>(state.blockView->Data());
  return platform::ERROR_SUCCESS;
}

uint32_t ReadRegistrySettings() {
  // Every failure here ends Initial with that error except GetBlockingOrNot, which is only traced.
  uint32_t error = g_RegData.Initial();
  if (error != platform::ERROR_SUCCESS) {
    return FailWith(__LINE__, u"[Initial] g_RegData.Initial() failed. err = %d", error);
  }
  HvpxUrlfReadConfig(&g_UrlFilterConfig);
  error = g_RegData.GetLanguageID();
  if (error != platform::ERROR_SUCCESS) {
    return FailWith(__LINE__, u"[Initial] g_RegData.GetLanguageID() failed. err = %d", error);
  }
  error = g_RegData.LanguageIDMapToBackendLanguageID();
  if (error != platform::ERROR_SUCCESS) {
    return FailWith(__LINE__, u"[Initial] g_RegData.LanguageIDMapToBackendLanguageID() failed. err = %d", error);
  }
  error = g_RegData.GetBlockingOrNot();
  if (error != platform::ERROR_SUCCESS) {
    // Start-up goes on with blocking, which the failed read has left in place.
    DebugTraceW(5, kModule, __LINE__, u"[Initial] g_RegData.GetBlockingOrNot() failed. err = %d", AsInt(error));
  }
  error = g_RegData.GetInstallQuororNot();
  if (error != platform::ERROR_SUCCESS) {
    return FailWith(__LINE__, u"[Initial] g_RegData.GetInstallQuororNot() failed. err = %d", error);
  }
  return platform::ERROR_SUCCESS;
}

void PrepareTrafficAnalysis() {
  g_ParsePacketResult.SetReportFlags(static_cast<int32_t>(g_RegData.BackendLanguageID()));
  InitIrcCommandSet();
  RegisterPermanentRules(g_PacketDispatcher);
}

// Counters are saved unsigned, so they are read back unsigned: the signed reading of the profile
// calls would stop every count above 2147483647 there. Text that is no unsigned number is read
// as those calls read it.
uint32_t LoadCounter(const char16_t* key) {
  std::u16string file = ConfigFile();
  char16_t text[kCounterTextChars] = u"";
  platform::GetPrivateProfileStringW(kCounterSection, key, u"", text, kCounterTextChars, file.c_str());
  std::string narrow = platform::Utf16ToUtf8(text);
  uint32_t value = 0;
  // A missing key leaves text empty, from_chars fails and the fallback returns its default 0;
  // "3000000000" reads as 3000000000, and "42x" reads as 42, since only some digits at the start
  // are needed.
  auto [end, error] = std::from_chars(narrow.data(), narrow.data() + narrow.size(), value);
  if (error == std::errc() && end != narrow.data()) return value;
  return static_cast<uint32_t>(platform::GetPrivateProfileIntW(kCounterSection, key, 0, file.c_str()));
}

void LoadCounters() {
  g_pRMCallbackBlock->WebQueryCount = LoadCounter(kWebQueryCountKey);
  g_pRMCallbackBlock->WebThreatCount = LoadCounter(kWebThreatCountKey);
  State().countersLoaded = true;
}

void SaveCounter(const char16_t* key, uint32_t value) {
  // Written with %u so that LoadCounter reads back values above 2147483647 unchanged.
  std::u16string text = platform::StringFormatW(u"%u", value);
  platform::WritePrivateProfileStringW(kCounterSection, key, text.c_str(), ConfigFile().c_str());
}

void HandProxySettingToLocalProxy() {
  std::shared_ptr<const CConfigSettings> config = GetConfig();
  HVPX_PROXY_SETTING setting;
  // Zeroed first so that every field not set below reads as zero.
  std::memset(&setting, 0, sizeof(setting));
  setting.UseProxy = static_cast<uint32_t>(config->UseProxy);
  platform::CopyBounded(setting.Host, 256, NarrowCut(config->ProxyServer, 256));
  setting.Port = static_cast<uint32_t>(config->ProxyPort);
  platform::CopyBounded(setting.UserName, sizeof(setting.UserName),
                        NarrowCut(config->ProxyUserName, sizeof(setting.UserName)));
  platform::CopyBounded(setting.Password, sizeof(setting.Password),
                        NarrowCut(config->ProxyPassword, sizeof(setting.Password)));
  SetUrlFilterProxySetting(setting);
}

void RegisterUrlFilterNotification() {
  // Blocking 0 sets both report-only switches to 1; any other value sets them to 0.
  uint32_t reportOnly = g_RegData.Blocking() == 0 ? 1 : 0;
  g_UrlFilterConfig.ReportOnlyPages = reportOnly;
  g_UrlFilterConfig.ReportOnlyDownloads = reportOnly;
  WriteUrlFilterConfig(g_UrlFilterConfig);
  DebugTraceW(8, kModule, __LINE__, u"[Initial] call HvpxSetNotifyEx()");
  HvpxSetNotifyEx(&RmURLFilterNotify);
  State().notifyRegistered = true;
}

}  // namespace

// Turns the std::system_error that std::thread throws into a last-error value, so
// StartWorkerThreads reports it the way it reports platform failures.
bool StartThread(std::thread& thread, const WorkerThreadEntry& entry) {
  try {
    thread = std::thread(entry.body, entry.argument);
    return true;
  } catch (const std::system_error& failure) {
    platform::SetLastError(platform::ErrorFromErrno(failure.code().value()));
    return false;
  }
}

uint32_t StartWorkerThreads(std::span<const WorkerThreadEntry> table, platform::Event& stopEvent,
                            std::vector<std::thread>& threads, ThreadStarter start) {
  // Reserving first means push_back cannot throw once a thread has started; destroying that
  // joinable std::thread would call std::terminate.
  threads.reserve(threads.size() + table.size());
  for (const WorkerThreadEntry& entry : table) {
    std::thread thread;
    if (!start(thread, entry)) {
      uint32_t error = platform::GetLastError();
      DebugTraceW(5, kModule, __LINE__, u"[Initial] thread %s cannot be created. err = %d", entry.name, AsInt(error));
      // The stop event is set before joining, so the started workers that wait on it return and
      // the joins can finish.
      stopEvent.Set();
      for (std::thread& started : threads) started.join();
      threads.clear();
      // A failure that left no last error is reported as ERROR_NOT_ENOUGH_MEMORY, so a failed
      // start never answers success.
      return error == platform::ERROR_SUCCESS ? platform::ERROR_NOT_ENOUGH_MEMORY : error;
    }
    threads.push_back(std::move(thread));
  }
  return platform::ERROR_SUCCESS;
}

std::u16string InitialFailure() { return g_initialFailure; }

uint32_t Initial() {
  g_initialFailure.clear();
  uint32_t error = CreateEvents();
  if (error != platform::ERROR_SUCCESS) return error;
  // The two locks are process-wide mutexes that need no set-up.
  error = CreateStatusBlock();
  if (error != platform::ERROR_SUCCESS) return error;
  error = ReadRegistrySettings();
  if (error != platform::ERROR_SUCCESS) return error;
  PrepareTrafficAnalysis();
  CURLcode curl = curl_global_init(CURL_GLOBAL_ALL);
  if (curl != CURLE_OK) return FailWith(__LINE__, u"[Initial] curl_global_init failed. err = %d", curl);
  State().curlInitialised = true;
  // Its answer is not checked: the defaults are loaded even when the first-run write fails.
  InitConfig();
  // The configuration is loaded before this, so each worker's first GetConfig already sees the
  // file's values.
  error = StartWorkerThreads(kWorkerThreads, *g_hSvcStopEvent, State().threads);
  if (error != platform::ERROR_SUCCESS) return error;
  LoadCounters();
  HandProxySettingToLocalProxy();
  // Without InstQuor 1 no notification is installed and notifyRegistered stays false.
  if (g_RegData.InstQuor() != 1) return platform::ERROR_SUCCESS;
  RegisterUrlFilterNotification();
  return platform::ERROR_SUCCESS;
}

void WaitForWorkerThreads() {
  // After a failed StartWorkerThreads the vector is already empty, so nothing is joined twice.
  for (std::thread& thread : State().threads) {
    if (thread.joinable()) thread.join();
  }
}

void Uninitial() {
  AgentState& state = State();
  // The notification is removed first, so RmURLFilterNotify, which writes to the block, is no
  // longer installed when the block is unmapped below.
  if (state.notifyRegistered) {
    HvpxResetSpecificNotifyEx(&RmURLFilterNotify);
    state.notifyRegistered = false;
  }
  // Counters that were never loaded are not saved, so a failed start cannot zero the stored ones.
  if (state.countersLoaded) {
    SaveCounter(kWebQueryCountKey, g_pRMCallbackBlock->WebQueryCount);
    SaveCounter(kWebThreatCountKey, g_pRMCallbackBlock->WebThreatCount);
    state.countersLoaded = false;
  }
  // WaitForWorkerThreads must have joined them; clearing a vector that still holds a joinable
  // std::thread calls std::terminate.
  state.threads.clear();
  for (std::unique_ptr<platform::Event>& queueEvent : g_hQueueEvents) queueEvent.reset();
  g_hSvcStopEvent.reset();
  g_hAlertMeEvent.reset();
  g_hFetchCommandThreadReady.reset();
  // Cleared before the view is unmapped, so the global never points at released memory.
  g_pRMCallbackBlock = nullptr;
  state.blockView.reset();
  state.blockMapping.reset();
  if (state.curlInitialised) {
    curl_global_cleanup();
    state.curlInitialised = false;
  }
}

int32_t WriteUrlFilterConfig(HVPX_URLF_CONFIG config) { return HvpxUrlfWriteConfig(&config); }

int32_t SetUrlFilterProxySetting(HVPX_PROXY_SETTING setting) {
  // The port is stored through g_RegData whatever InstQuor is; -1 only when that store fails, 0
  // when the proxy write is skipped.
  if (g_RegData.SetProxyPort(setting.Port) != platform::ERROR_SUCCESS) return -1;
  if (g_RegData.InstQuor() != 1) return 0;
  DebugTraceW(8, kModule, __LINE__, u"[SetUrlFilterProxySetting] call HvpxUrlfWriteProxy()");
  return HvpxUrlfWriteProxy(&setting);
}

void RmURLFilterNotify(uint32_t Type, uint32_t Protocol, uint32_t Scan, uintptr_t, const HVPX_URLF_NOTIFY* Notify) {
  DebugTraceW(8, kModule, __LINE__, u"[ RmURLFilterNotify] Type: %d, Protocol: %d, Scan: %d", AsInt(Type),
              AsInt(Protocol), AsInt(Scan));
  // Other protocols and a null record are ignored entirely and are not counted.
  if (Protocol != kHvpxProtocolHttp || Notify == nullptr) return;
  // Only the record's own 650 units are read, whether or not the proxy terminated the address.
  constexpr size_t kRecordUrlChars = sizeof(Notify->URL) / sizeof(char16_t);
  // When no terminator comes earlier, end stays at the last searched position, so the address is
  // the first kRecordUrlChars - 1 units.
  const char16_t* end = std::find(Notify->URL, Notify->URL + kRecordUrlChars - 1, u'\0');
  std::u16string address(Notify->URL, end);
  uint32_t score = Notify->Score;
  DebugTraceW(8, kModule, __LINE__, u"[ RmURLFilterNotify] URL: %s, Score: %d", address.c_str(), AsInt(score));
  // The threshold is rewritten by the URL-filter command on another thread.
  uint32_t threshold = std::atomic_ref<uint32_t>(g_UrlFilterConfig.CredScrThreshold).load();
  // With a threshold of 60, a score of 60 counts as a threat and 61 does not.
  if (score <= threshold) {
    AddOneEvent({0, 1, 1, address});
    // AlertMe is read from the current snapshot on each call, so a reload takes effect at the next
    // notification.
    if (GetConfig()->AlertMe == 1) {
      BlockField(g_pRMCallbackBlock->AlertKind).store(1);
      g_hAlertMeEvent->Set();
    }
    BlockField(g_pRMCallbackBlock->WebThreatCount).fetch_add(1);
  }
  // WebQueryCount grows on every HTTP notification, WebThreatCount only on those at or below the
  // threshold.
  BlockField(g_pRMCallbackBlock->WebQueryCount).fetch_add(1);
  // Unrated addresses are added to the non-scored list and any rated one is removed from it, so an
  // address that gets a score later leaves the list.
  if (score == kHvpxUnratedScore) {
    AddNonScoredURL(address);
  } else {
    RemoveNonScoredURL(address);
  }
}
