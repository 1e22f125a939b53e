#include "KAVOL_Command.h"

#include <map>
#include <string>
#include <string_view>

#include "HVBotAlertAgentLite.h"
#include "HvpxCfg.h"
#include "KAVOcl_Common.h"
#include "SrvCtl.h"
#include "dl_DebugLog.h"
#include "pipe_Util.h"
#include "platform/clock.h"
#include "platform/error.h"
#include "platform/text.h"
#include "platform/wait.h"

namespace {

constexpr char16_t kModule[] = u"KAVOL_Command";
constexpr size_t kReplyPipeNameChars = 260;
constexpr uint32_t kReloadRetryMs = 1000;
constexpr uint64_t kReloadRetryLimitMs = 30000;

std::map<std::u16string, LiteCommandHandler> g_LiteCommandMap;

int AsInt(uint32_t value) { return static_cast<int>(value); }

uint32_t StartService(const char* name) { return SCStartService(nullptr, name, 0, 0, 0, 0); }

// An ignored failure would leave the product down without a word.
void TraceStartFailure(uint32_t result) {
  if (result != platform::ERROR_SUCCESS) DebugTraceW(5, kModule, __LINE__, u"SCStartService fail %d", AsInt(result));
}

// A service that has just been unloaded reports running until its process has ended, so a prompt
// reload finds it "running": the start is repeated each second while that lasts, at most 30 s,
// unless the program is told to end meanwhile.
uint32_t StartDetectionService() {
  uint64_t deadline = platform::GetTickCount64() + kReloadRetryLimitMs;
  uint32_t result = StartService(kDetectionServiceName);
  while (result == platform::ERROR_SERVICE_ALREADY_RUNNING && platform::GetTickCount64() < deadline) {
    DebugTraceW(8, kModule, __LINE__, u"[CMD_KAVOL_Reload] %S still runs, start again", kDetectionServiceName);
    if (g_hLiteStopEvent && platform::WaitForOne(*g_hLiteStopEvent, kReloadRetryMs) == platform::WAIT_OBJECT_0) break;
    result = StartService(kDetectionServiceName);
  }
  return result;
}

}  // namespace

void LoadLiteCommandTable(std::span<const LiteCommandRow> rows) {
  g_LiteCommandMap.clear();
  for (const LiteCommandRow& row : rows) g_LiteCommandMap.emplace(row.name, row.handler);
}

void DispatchLiteCommand(const char16_t* request) {
  std::u16string_view text(request);
  std::u16string name(text.substr(0, text.find(u'\t')));
  auto found = g_LiteCommandMap.find(name);
  if (found == g_LiteCommandMap.end()) {
    DebugTraceW(5, kModule, __LINE__, u"\"%s\" Unknown command.", name.c_str());
    return;
  }
  found->second(request);
}

int CMD_KAVOL_EndServer(const char16_t*) {
  DebugTraceW(8, kModule, __LINE__, u"CMD_KAVOL_EndServer >>>");
  if (g_hLiteStopEvent) g_hLiteStopEvent->Set();
  return 0;
}

// The proxy first, then the detection service; then the program ends.
int CMD_KAVOL_Reload(const char16_t*) {
  DebugTraceW(8, kModule, __LINE__, u"CMD_KAVOL_Reload >>>");
  if (g_dwInstQuor == 1) TraceStartFailure(StartService(kHvpxServiceName));
  TraceStartFailure(StartDetectionService());
  if (g_hLiteStopEvent) g_hLiteStopEvent->Set();
  return 0;
}

// Answers with the request itself, so a client can tell that the program serves its pipe.
int CMD_KAVOL_Test_Sync(const char16_t* request) {
  DebugTraceW(8, kModule, __LINE__, u"CMD_KAVOL_Test_Sync >>>");
  CCmdProtocol protocol(request, -1);
  char16_t name[kLiteCommandNameChars];
  int32_t requestId = 0;
  protocol.NextText(name, kLiteCommandNameChars).NextInt(requestId);
  CPipeClient client;
  if (!OpenLiteReplyPipe(client, requestId)) return -1;
  size_t count = (platform::WideLength(request) + 1) * sizeof(char16_t);
  client.Send(request, count);
  client.Close();
  return 0;
}

bool OpenLiteReplyPipe(CPipeClient& client, int32_t requestId) {
  char16_t pipeName[kReplyPipeNameChars];
  platform::FormatW(pipeName, kReplyPipeNameChars, kLiteReplyPipeFormat, requestId);
  if (client.Open(pipeName)) return true;
  DebugTraceW(2, kModule, __LINE__, u"Initial pipe client(%s) failed! err=%d", pipeName,
              AsInt(platform::GetLastError()));
  return false;
}
