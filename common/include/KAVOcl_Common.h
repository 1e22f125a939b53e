// The command message (tab-separated UTF-16 fields, zero-terminated) and the client calls to the
// service's pipe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "pipe_Server.h"

class CCmdProtocol {
 public:
  // Receives one field: (data, text, start, count), or (data, text, -1, -1) past the last field.
  using FieldReceiver = void (*)(void* data, const char16_t* text, int start, int count);

  // For building: empty, room for 1024 characters.
  CCmdProtocol();
  // For reading: byteLength / 2 characters of text, or up to its terminator when byteLength is -1.
  CCmdProtocol(const char16_t* text, int byteLength);
  virtual ~CCmdProtocol() = default;

  // Appends a field (a separator first unless it is the first field). An absent text adds an
  // empty field; length -1 takes the text up to its terminator.
  CCmdProtocol& Add(const char16_t* text, int length = -1);
  CCmdProtocol& Add(std::u16string_view text);
  CCmdProtocol& AddInt(int32_t value);
  CCmdProtocol& AddUInt(uint32_t value);

  CCmdProtocol& NextField(FieldReceiver receiver, void* data);
  // The field cut to size - 1 characters and terminated; empty past the last field.
  CCmdProtocol& NextText(char16_t* buffer, size_t size);
  CCmdProtocol& NextString(std::u16string& value);
  // Only the field's first 19 characters count; 0 past the last field.
  CCmdProtocol& NextInt(int32_t& value);
  CCmdProtocol& NextULong(uint32_t& value);

  const std::u16string& GetText() const { return m_text; }
  // Whether a field is left to read: lets readers stop at the end whatever a count claims.
  bool HasMoreFields() const { return m_readPosition < m_text.size(); }

 private:
  std::u16string m_separator = u"\t";
  std::u16string m_text;
  size_t m_readPosition = 0;
  bool m_first = true;
};

// The received bytes as wide text, byteCount / 2 units as they stand (a sender's terminator stays).
std::u16string WideTextFromBytes(std::string_view bytes);

// Reply pipe name of a request to the service.
std::u16string ReplyPipeName(int32_t requestId);

class KAVOClient {
 public:
  static constexpr uint32_t kReplyLimitSeconds = 600;

  static constexpr char16_t kServicePipe[] = u"KAVONamePipe";

  // serverPipe: the pipe requests go to; the tray sends its reload request to the reload program's.
  // stopObject (may be null) ends a wait for a reply at once, like the reply limit does.
  explicit KAVOClient(uint32_t replyLimitSeconds = kReplyLimitSeconds, const char16_t* serverPipe = kServicePipe,
                      platform::WaitObject* stopObject = nullptr)
      : m_replyLimitSeconds(replyLimitSeconds), m_serverPipe(serverPipe), m_stopObject(stopObject) {}

  // One-way request to the server pipe: 0, or the last error.
  int Send(const std::u16string& text);
  // Sends a request that expects an answer on "KAVOCln_<id>": 0, or -1.
  int SendAndRecv(const std::u16string& text, CPipeServer& replyServer, int32_t requestId);
  // Takes the answer: 0 and the reply text (its terminator included), or -1.
  int Recv(CPipeServer& replyServer, std::u16string& reply);

  // SendAndRecv and Recv with a reply server of its own: 0 and the reply text, or -1.
  int Call(const CCmdProtocol& request, int32_t requestId, std::u16string& reply);

 private:
  uint32_t m_replyLimitSeconds;
  const char16_t* m_serverPipe;
  platform::WaitObject* m_stopObject;
};

// ---- typed requests to the service ----

// A received message read field by field as values; past the last field texts are empty and
// numbers 0.
class CCmdReader {
 public:
  // byteLength as for CCmdProtocol: -1 reads up to the terminator.
  CCmdReader(const char16_t* text, int byteLength) : m_message(text, byteLength) {}
  virtual ~CCmdReader() = default;

  int32_t Int();
  uint32_t ULong();
  std::u16string String();
  bool HasMore() const { return m_message.HasMoreFields(); }

 private:
  CCmdProtocol m_message;
};

// A request that expects a reply: the command name and a fresh request id are its first fields,
// the caller adds the parameters, Run sends it and fetches the reply, which is then read from its
// first field (the status).
class CServiceCall {
 public:
  // stopObject (may be null) ends the wait for the reply at once, like the reply limit does.
  explicit CServiceCall(const char16_t* command, uint32_t replyLimitSeconds = KAVOClient::kReplyLimitSeconds,
                        platform::WaitObject* stopObject = nullptr);

  CCmdProtocol& Request() { return m_request; }
  // 0, or the transport error (the send's result, or -1 when no reply could be fetched).
  int Run();
  CCmdReader& Reply() { return m_reply; }

 private:
  int32_t m_requestId;
  CCmdProtocol m_request;
  CCmdReader m_reply;
  KAVOClient m_client;
};

// The wrappers below answer the status the service replied (taken as a 32-bit value, so a
// failure status 4294967295 is -1), or the transport error of CServiceCall::Run.

// A request with no parameter whose reply is the status and one value ("SETTING_GET_ALERTME").
int QueryValue(const char16_t* command, uint32_t& value);
// A request with one uint parameter whose reply is the status ("SETTING_SET_ALERTME",
// "LOG_SET_WEB_QUERY_COUNT").
int SetValue(const char16_t* command, uint32_t value);

struct ProxyInfo {
  std::u16string server;
  int32_t port = 0;
  std::u16string userName;
  std::u16string password;
  bool operator==(const ProxyInfo&) const = default;
};
int SetProxyInfo(const ProxyInfo& info);
int GetProxyInfo(ProxyInfo& info);

// One row of the event log's listing.
struct LogRecord {
  uint32_t time = 0;
  std::u16string description;
  uint32_t type = 0;
  bool operator==(const LogRecord&) const = default;
};
int GetInfectedCount(uint32_t& count);
// Page page (from 1) of perPage detections, newest first, and the total number of detections.
int GetPerPageRecords(int32_t page, int32_t perPage, uint32_t& total, std::vector<LogRecord>& records);
// The number of bot-detection events and the newest one's result (0 when there is none).
int GetLatestResult(int32_t& rows, uint32_t& result);
// Empties the table: SQLite's result code.
int ClearLog(const std::u16string& table);

// Whether the service answers: 0 when a reply arrived.
int TestSync();
// 0 when the reload program was started and the service stops.
int Unload();
int UnloadButNoLite();
// One-way: 0 when the request was written.
int EndServer();
