// The command message and the client calls to the service's command pipe.
#include "KAVOcl_Common.h"

#include "dl_DebugLog.h"
#include "pipe_Util.h"
#include "platform/error.h"
#include "platform/text.h"

namespace {

constexpr char16_t kModule[] = u"KAVOcl_Common";
// Building messages reserve this many characters up front, so typical requests grow without
// reallocating.
constexpr size_t kInitialRoom = 1024;
constexpr size_t kNumberChars = 256;
// Numbers are read from at most the field's first 19 characters.
constexpr size_t kNumberFieldChars = 20;

// Receiver that NextString passes to NextField: a field replaces the target string, and the
// past-the-end call (start -1) empties it, so a reader asking beyond the last field gets "" rather
// than a stale value.
void TakeField(void* data, const char16_t* text, int start, int count) {
  auto* field = static_cast<std::u16string*>(data);
  if (start < 0) {
    field->clear();
  } else {
    field->assign(text + start, static_cast<size_t>(count));
  }
}

// Counts the terminator too: "AB" gives (2 + 1) * 2 = 6 bytes, so the receiver gets a
// zero-terminated message.
size_t MessageBytes(const std::u16string& text) { return (text.size() + 1) * sizeof(char16_t); }

}  // namespace

CCmdProtocol::CCmdProtocol() { m_text.reserve(kInitialRoom); }

// An odd byteLength drops its last byte: 7 gives 3 characters. A null text, 0 or any negative
// length other than -1 leaves the message empty.
CCmdProtocol::CCmdProtocol(const char16_t* text, int byteLength) {
  if (text != nullptr) {
    if (byteLength == -1) {
      m_text.assign(text);
    } else if (byteLength > 0) {
      m_text.assign(text, static_cast<size_t>(byteLength) / sizeof(char16_t));
    }
  }
  // A message that already has text gets a separator before the next Add; an empty one does not.
  m_first = m_text.empty();
}

CCmdProtocol& CCmdProtocol::Add(const char16_t* text, int length) {
  size_t count = 0;
  // A null text still counts as a field: the separator below is added with nothing after it.
  if (text != nullptr) count = length < 0 ? platform::WideLength(text) : static_cast<size_t>(length);
  if (m_first) {
    m_first = false;
  } else {
    m_text += m_separator;
  }
  if (count > 0) m_text.append(text, count);
  return *this;
}

CCmdProtocol& CCmdProtocol::Add(std::u16string_view text) {
  return Add(text.data(), static_cast<int>(text.size()));
}

CCmdProtocol& CCmdProtocol::AddInt(int32_t value) {
  char16_t number[kNumberChars];
  size_t count = platform::FormatW(number, kNumberChars, u"%d", value);
  return Add(number, static_cast<int>(count));
}

CCmdProtocol& CCmdProtocol::AddUInt(uint32_t value) {
  char16_t number[kNumberChars];
  size_t count = platform::FormatW(number, kNumberChars, u"%u", value);
  return Add(number, static_cast<int>(count));
}

// Example with "A\tB": the first call delivers (0, 1) and moves to 2, the second finds no
// separator and delivers (2, 1) up to the end, and the third reports (-1, -1). With a trailing
// separator, "A\t", the read position reaches the end after "A", so no empty last field is
// delivered.
CCmdProtocol& CCmdProtocol::NextField(FieldReceiver receiver, void* data) {
  const size_t size = m_text.size();
  if (m_readPosition >= size) {
    receiver(data, m_text.c_str(), -1, -1);
    return *this;
  }
  size_t separator = m_text.find(m_separator, m_readPosition);
  size_t end = separator == std::u16string::npos ? size : separator;
  receiver(data, m_text.c_str(), static_cast<int>(m_readPosition),
           static_cast<int>(end - m_readPosition));
  m_readPosition = separator == std::u16string::npos ? size : separator + 1;
  return *this;
}

CCmdProtocol& CCmdProtocol::NextString(std::u16string& value) { return NextField(TakeField, &value); }

CCmdProtocol& CCmdProtocol::NextText(char16_t* buffer, size_t size) {
  std::u16string field;
  NextString(field);
  platform::CopyBounded(buffer, size, field);
  return *this;
}

CCmdProtocol& CCmdProtocol::NextInt(int32_t& value) {
  char16_t number[kNumberFieldChars];
  // A 20-unit buffer keeps at most 19 characters, so longer digits are cut before conversion.
  NextText(number, kNumberFieldChars);
  value = platform::WideToInt(number);
  return *this;
}

CCmdProtocol& CCmdProtocol::NextULong(uint32_t& value) {
  char16_t number[kNumberFieldChars];
  NextText(number, kNumberFieldChars);
  value = platform::WideToULong(number);
  return *this;
}

std::u16string WideTextFromBytes(std::string_view bytes) {
  // Integer division drops a trailing odd byte: 7 bytes give 3 units. A terminator sent with the
  // message stays in the result.
  std::u16string text(bytes.size() / sizeof(char16_t), u'\0');
  if (!text.empty()) bytes.copy(reinterpret_cast<char*>(text.data()), text.size() * sizeof(char16_t));
  return text;
}

std::u16string ReplyPipeName(int32_t requestId) {
  // Request id 42 names the reply pipe "KAVOCln_42"; the service is expected to answer on that
  // name.
  return platform::StringFormatW(u"KAVOCln_%d", requestId);
}

int KAVOClient::Send(const std::u16string& text) {
  CPipeClient client;
  if (!client.Open(m_serverPipe)) {
    uint32_t error = platform::GetLastError();
    DebugTraceW(5, kModule, __LINE__, u"Initial pipe client failed! err=%d", error);
    // The error is taken before the trace, and returned as the result, so 0 only ever means
    // success.
    return static_cast<int>(error);
  }
  size_t count = MessageBytes(text);
  if (!client.Send(text.c_str(), count)) {
    uint32_t error = platform::GetLastError();
    DebugTraceW(5, kModule, __LINE__, u"pipe send failed!. err=%d", error);
    return static_cast<int>(error);
  }
  DebugTraceW(8, kModule, __LINE__, u"[KAVOClient] Send %s", text.c_str());
  return 0;
}

int KAVOClient::SendAndRecv(const std::u16string& text, CPipeServer& replyServer, int32_t requestId) {
  std::u16string replyName = ReplyPipeName(requestId);
  bool sent = PipeSendAndRecvW(text.c_str(), MessageBytes(text), replyName.c_str(), m_serverPipe,
                               replyServer, m_replyLimitSeconds, m_stopObject);
  if (!sent) DebugTraceW(5, kModule, __LINE__, u"PipeSendAndRecv Failed!");
  // This trace runs whether or not the send succeeded.
  DebugTraceW(8, kModule, __LINE__, u"[KAVOClient] SendAndRecv %s", text.c_str());
  return sent ? 0 : -1;
}

int KAVOClient::Recv(CPipeServer& replyServer, std::u16string& reply) {
  std::string bytes;
  if (!replyServer.FetchCmd(bytes)) {
    DebugTraceW(5, kModule, __LINE__, u"PipeServer.FetchCmd Failed!");
    return -1;
  }
  reply = WideTextFromBytes(bytes);
  return 0;
}

int KAVOClient::Call(const CCmdProtocol& request, int32_t requestId, std::u16string& reply) {
  CPipeServer replyServer;
  // The reply server must outlive both steps: it listens before the request is sent and is read
  // afterwards.
  if (SendAndRecv(request.GetText(), replyServer, requestId) != 0) return -1;
  return Recv(replyServer, reply);
}

CServiceCall::CServiceCall(const char16_t* command, uint32_t replyLimitSeconds, platform::WaitObject* stopObject)
    : m_requestId(MakeRequestId()), m_reply(nullptr, 0), m_client(replyLimitSeconds, KAVOClient::kServicePipe, stopObject) {
  // Every request starts with the command name and this call's id; the caller's parameters follow.
  m_request.Add(command).AddInt(m_requestId);
}

int CServiceCall::Run() {
  CPipeServer replyServer;
  int result = m_client.SendAndRecv(m_request.GetText(), replyServer, m_requestId);
  if (result != 0) return result;
  std::u16string reply;
  result = m_client.Recv(replyServer, reply);
  if (result != 0) return result;
  // Length -1 stops at the first terminator, which drops the terminator WideTextFromBytes kept.
  m_reply = CCmdReader(reply.c_str(), -1);
  return 0;
}

// Each read consumes one field, so callers must read fields in the order the reply carries them.
int32_t CCmdReader::Int() {
  int32_t value = 0;
  m_message.NextInt(value);
  return value;
}

uint32_t CCmdReader::ULong() {
  uint32_t value = 0;
  m_message.NextULong(value);
  return value;
}

std::u16string CCmdReader::String() {
  std::u16string value;
  m_message.NextString(value);
  return value;
}

namespace {

// Runs the call and reads the status: the status, or the transport error.
int RunForStatus(CServiceCall& call) {
  int result = call.Run();
  // The first reply field is the status. A transport error returns before anything is read, so the
  // reply's fields stay unread for the caller.
  return result != 0 ? result : static_cast<int>(call.Reply().ULong());
}

}  // namespace

int QueryValue(const char16_t* command, uint32_t& value) {
  CServiceCall call(command);
  int status = RunForStatus(call);
  // The value is the second field and is read only on status 0; otherwise value keeps what the
  // caller had.
  if (status == 0) value = call.Reply().ULong();
  return status;
}

int SetValue(const char16_t* command, uint32_t value) {
  CServiceCall call(command);
  call.Request().AddUInt(value);
  return RunForStatus(call);
}

int SetProxyInfo(const ProxyInfo& info) {
  CServiceCall call(u"SETTING_SET_PROXYINFO");
  // The field order here (server, port, user, password) is the order GetProxyInfo reads back.
  call.Request().Add(info.server).AddInt(info.port).Add(info.userName).Add(info.password);
  return RunForStatus(call);
}

int GetProxyInfo(ProxyInfo& info) {
  CServiceCall call(u"SETTING_GET_PROXYINFO");
  int status = RunForStatus(call);
  if (status != 0) return status;
  info.server = call.Reply().String();
  info.port = call.Reply().Int();
  info.userName = call.Reply().String();
  info.password = call.Reply().String();
  return 0;
}

int GetInfectedCount(uint32_t& count) { return QueryValue(u"LOG_GET_INFECTED_COUNT", count); }

int GetPerPageRecords(int32_t page, int32_t perPage, uint32_t& total, std::vector<LogRecord>& records) {
  CServiceCall call(u"LOG_GET_PER_PAGE_RECORDS");
  call.Request().AddInt(page).AddInt(perPage);
  int status = RunForStatus(call);
  if (status != 0) return status;
  // After the status the reply carries the total, a row count, then time, description and type per
  // row.
  total = call.Reply().ULong();
  int32_t count = call.Reply().Int();
  // A count that claims more rows than the reply carries is read up to its last field.
  for (int32_t i = 0; i < count && call.Reply().HasMore(); ++i) {
    LogRecord record;
    record.time = call.Reply().ULong();
    record.description = call.Reply().String();
    record.type = call.Reply().ULong();
    records.push_back(std::move(record));
  }
  return 0;
}

int GetLatestResult(int32_t& rows, uint32_t& result) {
  CServiceCall call(u"LOG_GETLATESTRESULT");
  int status = RunForStatus(call);
  if (status != 0) return status;
  rows = call.Reply().Int();
  result = call.Reply().ULong();
  return 0;
}

int ClearLog(const std::u16string& table) {
  CServiceCall call(u"LOG_CLEARLOG");
  call.Request().Add(table);
  return RunForStatus(call);
}

int TestSync() {
  CServiceCall call(u"TEST_SYNC");
  return RunForStatus(call);
}

int Unload() {
  CServiceCall call(u"UNLOAD");
  return RunForStatus(call);
}

int UnloadButNoLite() {
  CServiceCall call(u"UNLOADBUTNOLITE");
  return RunForStatus(call);
}

int EndServer() {
  // There is no request id and no reply pipe: the command is written and nothing waits for an
  // answer.
  CCmdProtocol request;
  request.Add(u"END_SERVER");
  // A default client targets the service pipe; the result is 0 or the last error from opening or
  // writing.
  return KAVOClient().Send(request.GetText());
}
