/*
 * Runs one command thread per queue. Each thread builds a name-to-handler map from kCommandTable
 * and does its queue's set-up. It then waits on the service stop event and its queue's event,
 * takes one command per wake-up with TakeCommand and dispatches it by the text before its first
 * tab. The queues and events are shared with the receiving side under g_CommandQueueLock. The LOG_
 * thread opens the event-log database on start and closes it on exit, and the OVU_ thread brackets
 * its life with component-library initialisation.
 */
#include "kavo_ProcessCmd.h"

#include <unordered_map>

#include "SQLite.h"
#include "dl_DebugLog.h"
#include "kavo_FetchCmd.h"
#include "platform/error.h"
#include "platform/guid.h"

namespace {

constexpr char16_t kModule[] = u"kavo_ProcessCmd";

// Queue indices as CommandQueueIndex picks them from the prefix; kOtherQueue takes names without
// one of the three prefixes, such as UNLOAD and END_SERVER.
enum Queue { kOvuQueue = 0, kSettingQueue = 1, kLogQueue = 2, kOtherQueue = 3 };

// One row per command, grouped by queue; a command's queue follows from its name's prefix.
constexpr CommandEntry kCommandTable[] = {
    {u"SETTING_SET_PROXYINFO", &CMD_SETTING_SetProxyInfo},
    {u"SETTING_GET_PROXYINFO", &CMD_SETTING_GetProxyInfo},
    {u"SETTING_SET_PROXYSOURCE", &CMD_SETTING_SetProxySource},
    {u"SETTING_GET_PROXYSOURCE", &CMD_SETTING_GetProxySource},
    {u"SETTING_SET_ALERTME", &CMD_SETTING_SetAlertMe},
    {u"SETTING_GET_ALERTME", &CMD_SETTING_GetAlertMe},
    {u"SETTING_SET_USEPROXY", &CMD_SETTING_SetUseProxy},
    {u"SETTING_GET_USEPROXY", &CMD_SETTING_GetUseProxy},
    {u"SETTING_GET_PURGELOGDAY", &CMD_SETTING_GetPurgeLogDay},
    {u"SETTING_GET_SENDBACKENDINTR", &CMD_SETTING_GetSendToBackEndServerInterval},
    {u"SETTING_SET_CHECKHTTPINCOMING", &CMD_SETTING_SetCheckHttpIncoming},
    {u"SETTING_GET_CHECKHTTPINCOMING", &CMD_SETTING_GetCheckHttpIncoming},
    {u"SETTING_SET_CHECKSMTPOUTGOING", &CMD_SETTING_SetCheckSmtpOutgoing},
    {u"SETTING_GET_CHECKSMTPOUTGOING", &CMD_SETTING_GetCheckSmtpOutgoing},
    {u"SETTING_SET_CHECKIRCREQUEST", &CMD_SETTING_SetCheckIrcRequest},
    {u"SETTING_GET_CHECKIRCREQUEST", &CMD_SETTING_GetCheckIrcRequest},
    {u"SETTING_SET_CHECKDNSQUERY", &CMD_SETTING_SetCheckDnsQuery},
    {u"SETTING_GET_CHECKDNSQUERY", &CMD_SETTING_GetCheckDnsQuery},
    {u"LOG_GET_NOTREPORT_VLMURLS", &CMD_LOG_GetNotReportVLMURLS},
    {u"LOG_GETLATESTRESULT", &CMD_LOG_GetLatestResult},
    {u"LOG_CLEARLOG_BYDATE", &CMD_LOG_ClearLog},
    {u"LOG_CLEARLOG", &CMD_LOG_ClearLog},
    {u"LOG_ADD_ONE_EVENT", &CMD_LOG_AddOneEvent},
    {u"LOG_GET_PER_PAGE_RECORDS", &CMD_LOG_GetPerPageRecords},
    {u"LOG_SET_WEB_QUERY_COUNT", &CMD_LOG_SetWebQueryCount},
    {u"LOG_SET_WEB_THREAT_COUNT", &CMD_LOG_SetWebThreatCount},
    {u"LOG_ADD_NONSCORED_URL", &CMD_LOG_AddNonScoredURL},
    {u"LOG_REMOVE_NONSCORED_URL", &CMD_LOG_RemoveNonScoredURL},
    {u"LOG_GET_NONSCORED_URL", &CMD_LOG_GetNonScoredURL},
    {u"LOG_GET_INFECTED_COUNT", &CMD_LOG_GetInfectedCount},
    {u"UNLOAD", &CMD_Unload},
    {u"UNLOADBUTNOLITE", &CMD_UnloadButNoLite},
    {u"TEST_SYNC", &CMD_Test_Sync},
    {u"END_SERVER", &CMD_EndServer},
};

// The thread's set-up and clean-up by queue: the OVU_ commands use the component object library,
// and the LOG_ thread alone owns the event-log database.
void SetUpQueueThread(int index) {
  if (index == kOvuQueue) {
    int32_t result = platform::CoInitialize();
    // A negative result is a failure; it is only traced, and the thread still serves its queue.
    if (result < 0) {
      DebugTraceW(5, kModule, __LINE__, u"[ProcessCmdThread] CoInitialize fail hr=%ld error# %d", result,
                  platform::GetLastError());
    }
  } else if (index == kLogQueue) {
    OpenEventLogDatabase();
  }
}

void CleanUpQueueThread(int index) {
  if (index == kOvuQueue) {
    platform::CoUninitialize();
  } else if (index == kLogQueue) {
    g_Database.Close();
  }
}

void Dispatch(const std::unordered_map<std::u16string, CommandHandler>& handlers, const std::u16string& command) {
  DebugTraceW(8, kModule, __LINE__, u"[ProcessCmdThread] Cmd: %s", command.c_str());
  // Only the name is looked up, but the handler receives the whole text with its tab-separated
  // arguments.
  std::u16string name = CommandName(command);
  auto found = handlers.find(name);
  // An unknown name is traced and the command dropped; the thread goes on with the next one.
  if (found == handlers.end()) {
    DebugTraceW(5, kModule, __LINE__, u"\"%s\" Unknown command.", name.c_str());
    return;
  }
  found->second(command);
}

}  // namespace

std::span<const CommandEntry> CommandTable() { return kCommandTable; }

// find gives npos when there is no tab, and substr(0, npos) keeps the whole text:
// "SETTING_SET_ALERTME\t1" gives "SETTING_SET_ALERTME", and "UNLOAD" stays "UNLOAD".
std::u16string CommandName(const std::u16string& command) { return command.substr(0, command.find(u'\t')); }

bool TakeCommand(int index, std::u16string& command) {
  std::lock_guard<std::mutex> lock(g_CommandQueueLock);
  std::deque<std::u16string>& queue = g_CommandQueues[index];
  if (queue.empty()) return false;
  command = std::move(queue.front());
  queue.pop_front();
  // The event is reset only when the last command is taken, under the same lock as the pop. While
  // commands remain, the event stays set and the thread wakes again for each one.
  if (queue.empty()) g_hQueueEvents[index]->Reset();
  return true;
}

void OpenEventLogDatabase() {
  struct SetUpStep {
    const char16_t* statement;
    const char16_t* failure;
  };
  int32_t result = g_Database.Open();
  if (result != 0) {
    DebugTraceW(5, kModule, __LINE__, u"[ProcessCmdThread] Can't open database: error#:%d", result);
  }
  const SetUpStep steps[] = {
      {kCreateEventLogTable, u"[ProcessCmdThread] Can't create table: error#:%d"},
      {kCreateNonScoredLogTable, u"[ProcessCmdThread] Can't create table NonScoredLog: error#:%d"},
      {kCreateLocalTimeStampTrigger, u"[ProcessCmdThread] Can't create trigger: error#:%d"},
      {kCreateDetectionIndex, u"[ProcessCmdThread] Can't create index: error#:%d"},
  };
  // A single unusable-file result from any step is enough. All steps still run, and each failure
  // is traced with its own message.
  bool unusable = false;
  for (const SetUpStep& step : steps) {
    result = g_Database.Exec(step.statement);
    if (result != 0) DebugTraceW(5, kModule, __LINE__, step.failure, result);
    unusable = unusable || SQLite::IsUnusableFile(result);
  }
  // A file that is not a database is left as it is, and the log commands answer as without one
  // rather than show an empty log.
  if (unusable) {
    DebugTraceW(5, kModule, __LINE__, u"[ProcessCmdThread] kavo.db is not a database; it is not used");
    g_Database.Close();
  }
}

int ProcessCmdThread(int index) {
  std::unordered_map<std::u16string, CommandHandler> handlers;
  // Every thread maps the whole table, not only its own queue's rows. Two names may share a
  // handler, as LOG_CLEARLOG and LOG_CLEARLOG_BYDATE do.
  for (const CommandEntry& entry : kCommandTable) handlers.emplace(entry.name, entry.handler);
  DebugTraceW(8, kModule, __LINE__, u"ProcessCmdThread %d >>>", index);
  SetUpQueueThread(index);
  std::u16string command;
  for (;;) {
    // The stop event comes first, so a stop wins over commands still waiting.
    uint32_t signalled =
        platform::WaitForAny({g_hSvcStopEvent.get(), g_hQueueEvents[index].get()}, platform::INFINITE);
    // WAIT_OBJECT_0 + 1 is the queue's event. The stop event, a failed wait or any other answer
    // ends the loop, and commands left in the queue are never run.
    if (signalled != platform::WAIT_OBJECT_0 + 1) {
      if (signalled == platform::WAIT_FAILED) {
        DebugTraceW(5, kModule, __LINE__, u"[ProcessCmdThread] wait failed. err = %d", platform::GetLastError());
      }
      break;
    }
    // TakeCommand can find the queue empty after a wake-up, and the loop then simply waits again;
    // command is reused and overwritten by each take.
    if (TakeCommand(index, command)) Dispatch(handlers, command);
  }
  // Runs on every way out of the loop, so the LOG_ thread's database is closed and the OVU_
  // thread's initialisation ended even after a failed wait.
  CleanUpQueueThread(index);
  DebugTraceW(8, kModule, __LINE__, u"ProcessCmdThread %d <<<", index);
  return 0;
}
