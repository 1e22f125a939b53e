/*
 * Receives commands on the service's command pipe and sorts them into four queues by name prefix.
 * FetchCmdThread polls until the stop event is set and turns each message's bytes into UTF-16 cut
 * at its first zero. It drops empty results and hands the rest to QueueCommand, which appends
 * under g_CommandQueueLock and signals that queue's event. When the pipe server fails, the thread
 * sets the stop event but still signals the ready event, so waiters are released.
 */
#include "kavo_FetchCmd.h"

#include "HVBotAlertAgent.h"
#include "KAVOcl_Common.h"
#include "dl_DebugLog.h"
#include "pipe_Server.h"
#include "platform/error.h"

namespace {

constexpr char16_t kModule[] = u"kavo_FetchCmd";

struct QueuePrefix {
  std::u16string_view prefix;
  int index;
};
// Tested in this order; a name that matches none goes to the last queue.
constexpr QueuePrefix kQueuePrefixes[] = {{u"OVU_", 0}, {u"SETTING_", 1}, {u"LOG_", 2}};
constexpr int kOtherCommandsQueue = 3;

}  // namespace

std::deque<std::u16string> g_CommandQueues[kCommandQueueCount];

// E.g. "LOG_CLEARLOG" goes to queue 2, and a name without a listed prefix goes to queue 3.
int CommandQueueIndex(const std::u16string& command) {
  for (const QueuePrefix& entry : kQueuePrefixes) {
    if (command.starts_with(entry.prefix)) return entry.index;
  }
  return kOtherCommandsQueue;
}

void QueueCommand(const std::u16string& command) {
  int index = CommandQueueIndex(command);
  std::lock_guard<std::mutex> lock(g_CommandQueueLock);
  g_CommandQueues[index].push_back(command);
  if (g_hQueueEvents[index]) g_hQueueEvents[index]->Set();
}

std::u16string CommandFromBytes(const std::string& bytes) {
  std::u16string text = WideTextFromBytes(bytes);
  size_t terminator = text.find(u'\0');
  if (terminator != std::u16string::npos) text.resize(terminator);
  return text;
}

int FetchCmdThread() {
  CPipeServer server;
  DebugTraceW(8, kModule, __LINE__, u"FetchCmdThread >>>");
  if (!server.InitialWithEvent(kCommandPipeName, g_hSvcStopEvent.get())) {
    DebugTraceW(2, kModule, __LINE__, u"Initial PipeServer Failed! err = %d", platform::GetLastError());
    g_hSvcStopEvent->Set();
  }
  g_hFetchCommandThreadReady->Set();
  std::string bytes;
  // A zero timeout only polls the stop event, so FetchCmd is what paces the loop.
  while (platform::WaitForOne(*g_hSvcStopEvent, 0) != platform::WAIT_OBJECT_0) {
    if (!server.FetchCmd(bytes) || bytes.empty()) continue;
    std::u16string command = CommandFromBytes(bytes);
    if (command.empty()) continue;
    DebugTraceW(8, kModule, __LINE__, u"FetchCmd: %s", command.c_str());
    QueueCommand(command);
  }
  DebugTraceW(8, kModule, __LINE__, u"FetchCmdThread <<<");
  return 0;
}
