// The client end of a pipe and the request-then-await-the-answer operation.
#include "pipe_Util.h"

#include "dl_DebugLog.h"
#include "platform/error.h"
#include "platform/text.h"

namespace {
constexpr char16_t kModule[] = u"pipe_Util";
}  // namespace

bool CPipeClient::Open(const char16_t* pipeName) {
  // Any earlier connection is dropped first, so a second Open replaces it.
  Close();
  std::string name = platform::Utf16ToUtf8(pipeName != nullptr ? pipeName : u"");
  for (;;) {
    m_connection = platform::PipeConnection::Connect(name);
    if (m_connection) return true;
    // Only a busy pipe is retried, after waiting up to kBusyWaitMs for a free instance; a missing
    // pipe or a failed wait returns false at once.
    if (platform::GetLastError() != platform::ERROR_PIPE_BUSY) return false;
    if (!platform::WaitNamedPipe(name, kBusyWaitMs)) return false;
  }
}

// count is in and out: bytes to write on entry, bytes written on return, and 0 when no connection
// is open.
bool CPipeClient::Send(const void* data, size_t& count) {
  if (!m_connection) {
    count = 0;
    platform::SetLastError(platform::ERROR_INVALID_HANDLE);
    return false;
  }
  size_t written = 0;
  bool ok = m_connection->Write(data, count, &written);
  count = written;
  return ok;
}

void CPipeClient::Close() { m_connection.reset(); }

bool PipeSendAndRecvW(const char16_t* message, size_t byteCount, const char16_t* replyName,
                      const char16_t* serverName, CPipeServer& replyServer,
                      uint32_t replyLimitSeconds, platform::WaitObject* stopObject) {
  // The reply pipe is listening before the request goes out, so it already exists when the request
  // is sent.
  if (!replyServer.InitialWithTimer(replyName, replyLimitSeconds, stopObject)) {
    DebugTraceW(5, kModule, __LINE__, u"[PipeSendAndRecvW] Initial pipe server failed!");
    return false;
  }
  CPipeClient client;
  if (!client.Open(serverName)) {
    DebugTraceW(5, kModule, __LINE__, u"[PipeSendAndRecvW] Initial pipe client failed! err=%d",
                platform::GetLastError());
    return false;
  }
  size_t count = byteCount;
  if (!client.Send(message, count)) {
    DebugTraceW(5, kModule, __LINE__, u"[PipeSendAndRecvW] pipe send failed!. err=%d",
                platform::GetLastError());
    return false;
  }
  // true means only that the request was written; the answer is read afterwards with
  // replyServer.FetchCmd.
  return true;
}
