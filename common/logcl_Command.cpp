// Commands to the debug-log host over "Log_ServerNamePipe", and starting and stopping the host.
#include <atomic>

#include "KAVOcl_Common.h"
#include "dl_DebugLog.h"
#include "pipe_Util.h"
#include "platform/clock.h"
#include "platform/error.h"
#include "platform/identity.h"
#include "platform/pipe.h"
#include "platform/profile.h"
#include "platform/text.h"

namespace {

constexpr char16_t kModule[] = u"logcl_Command";
constexpr char16_t kLogHostPipe[] = u"Log_ServerNamePipe";
constexpr char16_t kLogHostProgram[] = u"LogHost";
constexpr char16_t kDebugSettingsFile[] = u"qzdebug.ini";
// The buffer below holds this many characters plus a terminator, so the profile read is given
// kDebugLogChars + 1 as its size.
constexpr size_t kDebugLogChars = 512;
// How long a host just launched may take to open its pipe, and how often to look.
constexpr uint32_t kLaunchedHostPatienceMs = 5000;
// At 10 ms a poll, the 5000 ms window allows roughly 500 looks at the pipe.
constexpr uint32_t kLaunchedHostPollMs = 10;

// Set by the first failed open that finds no pipe, so the note asking to start LogHost is traced
// once per process; relaxed order is enough because the flag guards no other data.
std::atomic<bool> g_missingHostNoteGiven{false};

// One-way: the whole message with its terminator in one write; no answer is read. Failures are
// traced only locally, since a trace to the host would come straight back here.
bool SendToLogHost(const std::u16string& text) {
  CPipeClient client;
  if (!client.Open(kLogHostPipe)) {
    uint32_t error = platform::GetLastError();
    // Any error other than a missing pipe is traced on every failure.
    if (error != platform::ERROR_FILE_NOT_FOUND) {
      DebugTraceLocalW(5, kModule, __LINE__, u"Initial pipe client failed! err=%d", error);
    } else if (!g_missingHostNoteGiven.exchange(true, std::memory_order_relaxed)) {
      DebugTraceLocalW(5, kModule, __LINE__, u"Need to Start LogHost for turn on debug log.");
    }
    return false;
  }
  // Bytes of the text plus its terminator: 10 characters make 22 bytes.
  size_t count = (text.size() + 1) * sizeof(char16_t);
  if (!client.Send(text.c_str(), count)) {
    DebugTraceLocalW(5, kModule, __LINE__, u"pipe send failed!. err=%d", platform::GetLastError());
    return false;
  }
  return true;
}

// Traces made before the launch found no host and shut the trace gate, which would stay shut
// for seconds; the host this process has just started opens it again once it listens.
void OpenGateForLaunchedHost() {
  std::string pipe = platform::Utf16ToUtf8(kLogHostPipe);
  uint64_t deadline = platform::GetTickCount64() + kLaunchedHostPatienceMs;
  // The loop stops once the pipe can be waited on, once the error is anything but a missing pipe,
  // or at the deadline; the gate is marked reachable in each of these cases.
  while (!platform::WaitNamedPipe(pipe, 0) && platform::GetLastError() == platform::ERROR_FILE_NOT_FOUND &&
         platform::GetTickCount64() < deadline) {
    platform::Sleep(kLaunchedHostPollMs);
  }
  DebugLogHostGate().MarkReachable();
}

bool StartsWithNoCase(const std::u16string& text, const std::u16string& prefix) {
  // Compares only the first prefix.size() characters, without case; a text shorter than the prefix
  // never matches.
  return text.size() >= prefix.size() &&
         platform::EqualsNoCase(std::u16string_view(text).substr(0, prefix.size()), prefix);
}

}  // namespace

bool SendLogRecord(int64_t time, uint32_t processId, uint32_t threadId, int level,
                   const char16_t* module, int line, const char16_t* text) {
  CCmdProtocol command;
  command.Add(u"LOG_WRITE")
      .AddInt(static_cast<int32_t>(static_cast<uint32_t>(time)))
      .AddUInt(processId)
      .AddUInt(threadId)
      .AddInt(level)
      .Add(module)
      .AddInt(line)
      .Add(text);
  return SendToLogHost(command.GetText());
}

bool QueryLogHostPath(std::u16string& path, uint32_t replyLimitSeconds) {
  // Cleared first, so every failure returns an empty path.
  path.clear();
  int32_t requestId = MakeRequestId();
  CCmdProtocol command;
  command.Add(u"LOG_GET_RUNNING_PATH").AddInt(requestId);
  const std::u16string& text = command.GetText();
  // The reply pipe's name carries the request id: id 77 gives DbCln_77.
  std::u16string replyName = platform::StringFormatW(u"DbCln_%d", requestId);
  // Declared here because the answer is fetched from it after PipeSendAndRecvW has returned.
  CPipeServer replyServer;
  if (!PipeSendAndRecvW(text.c_str(), (text.size() + 1) * sizeof(char16_t), replyName.c_str(),
                        kLogHostPipe, replyServer, replyLimitSeconds)) {
    DebugTraceLocalW(5, kModule, __LINE__, u"PipeSendAndRecv Failed! err=%d", platform::GetLastError());
    return false;
  }
  std::string reply;
  if (!replyServer.FetchCmd(reply)) {
    DebugTraceLocalW(5, kModule, __LINE__, u"PipeServer.FetchCmd Failed!");
    return false;
  }
  path = WideTextFromBytes(reply);
  // Cuts the text at its first null, dropping the terminator and anything after it.
  path.resize(platform::WideLength(path.c_str()));
  return true;
}

bool EndLogHost() {
  CCmdProtocol command;
  command.Add(u"LOG_END_SERVER");
  return SendToLogHost(command.GetText());
}

std::u16string GetModulePath() {
  std::string program = platform::ModuleFileName();
  DebugTraceW(8, kModule, __LINE__, u"[GetModulePath] GetModuleFileName return %d",
              static_cast<int>(program.size()));
  size_t slash = program.rfind('/');
  // With no slash the folder is empty, and StopLogHost then stops nothing.
  if (slash == std::string::npos) return {};
  // The slash is kept so file names can be appended directly: /opt/app/x gives /opt/app/.
  return platform::Utf8ToUtf16(std::string_view(program).substr(0, slash + 1));
}

void StartLogHost(ProgramLauncher launch) {
  std::u16string folder = GetModulePath();
  std::u16string settings = folder + kDebugSettingsFile;
  char16_t debugLog[kDebugLogChars + 1] = u"";
  platform::GetPrivateProfileStringW(u"debug", u"debuglog", u"", debugLog, kDebugLogChars + 1,
                                     settings.c_str());
  int32_t debugLevel = platform::GetPrivateProfileIntW(u"debug", u"debuglevel", 0, settings.c_str());
  // The host is started only when debuglog is non-empty and debuglevel is non-zero.
  if (debugLog[0] == u'\0' || debugLevel == 0) return;
  // Only a launcher result of 1 leads to waiting for the new host's pipe.
  if (launch((folder + kLogHostProgram).c_str()) == 1) {
    OpenGateForLaunchedHost();
    DebugTraceW(8, kModule, __LINE__, u"[StartLogHost] LogHost ready");
  }
}

void StopLogHost() {
  std::u16string folder = GetModulePath();
  DebugTraceW(8, kModule, __LINE__, u"[StopLogHost] Module running path: %s", folder.c_str());
  std::u16string hostPath;
  // The result is not checked: on failure hostPath stays empty and the prefix test below fails.
  QueryLogHostPath(hostPath);
  DebugTraceW(8, kModule, __LINE__, u"[StopLogHost] LogHost running path: %s", hostPath.c_str());
  // Only a host whose path begins with this module's folder, compared without case, is told to
  // end.
  if (folder.empty() || !StartsWithNoCase(hostPath, folder)) return;
  DebugTraceW(8, kModule, __LINE__, u"[StopLogHost] STOP LogHost");
  EndLogHost();
}

int32_t MakeRequestId() {
  // The thread id is shifted into the high 16 bits over the low 16 bits of the tick count: thread
  // 5 at tick 0x12345 gives 0x52345, and a set top bit makes the id negative.
  uint32_t id = (platform::GetCurrentThreadId() << 16) | (platform::GetTickCount() & 0xFFFFu);
  return static_cast<int32_t>(id);
}
