#include "kavo_Timer.h"

#include <algorithm>

#include "KAVOcl_Common.h"
#include "dl_DebugLog.h"
#include "platform/text.h"

namespace {

constexpr size_t kNumberTextChars = 20;

// The reply of a request, read from its status field.
class Reply : public CCmdReader {
 public:
  explicit Reply(const std::u16string& text) : CCmdReader(text.c_str(), -1) {}

  void Text(char16_t* buffer, size_t size) { platform::CopyBounded(buffer, size, String()); }
  std::u16string Text(size_t size) {
    std::u16string field = String();
    if (field.size() >= size) field.resize(size - 1);
    return field;
  }
  // A number sent as text(20), read base 10.
  uint32_t TextNumber() {
    char16_t number[kNumberTextChars];
    Text(number, kNumberTextChars);
    return platform::WideToULong(number);
  }
};

// Sends a request whose second field is the request id and fetches its reply: 0 with the reply,
// or the transport error.
int Call(const char16_t* command, std::u16string& replyText,
         void (*addParameters)(CCmdProtocol&, const void*) = nullptr, const void* data = nullptr) {
  CCmdProtocol request;
  int32_t requestId = MakeRequestId();
  request.Add(command).AddInt(requestId);
  if (addParameters != nullptr) addParameters(request, data);
  KAVOClient client;
  CPipeServer replyServer;
  int result = client.SendAndRecv(request.GetText(), replyServer, requestId);
  if (result != 0) return result;
  return client.Recv(replyServer, replyText);
}

int SendOneWay(const CCmdProtocol& request) { return KAVOClient().Send(request.GetText()); }

int SendAddress(const char16_t* command, const std::u16string& address) {
  CCmdProtocol request;
  request.Add(command).Add(address);
  return SendOneWay(request);
}

}  // namespace

int GetAlertMe(uint32_t& value) {
  std::u16string text;
  int result = Call(u"SETTING_GET_ALERTME", text);
  if (result != 0) return result;
  Reply reply(text);
  uint32_t status = reply.ULong();
  value = reply.ULong();
  return static_cast<int>(status);
}

int ClearLogByDate(int32_t days) {
  std::u16string text;
  int result = Call(
      u"LOG_CLEARLOG_BYDATE", text,
      [](CCmdProtocol& request, const void* data) { request.AddInt(*static_cast<const int32_t*>(data)); },
      &days);
  if (result != 0) return result;
  return static_cast<int>(Reply(text).ULong());
}

int AddOneEvent(const KavoEvent& event) {
  CCmdProtocol request;
  request.Add(u"LOG_ADD_ONE_EVENT")
      .AddUInt(event.timeStamp)
      .AddInt(event.type)
      .AddInt(event.result)
      .Add(platform::CutAtCharacterBoundary(event.description, kEventDescriptionChars - 1));
  return SendOneWay(request);
}

int AddNonScoredURL(const std::u16string& address) { return SendAddress(u"LOG_ADD_NONSCORED_URL", address); }

int RemoveNonScoredURL(const std::u16string& address) {
  return SendAddress(u"LOG_REMOVE_NONSCORED_URL", address);
}

int GetURL(const std::u16string& address) { return SendAddress(u"GET_URL", address); }

int GetNonScoredURL(std::vector<std::u16string>& addresses) {
  std::u16string text;
  int result = Call(u"LOG_GET_NONSCORED_URL", text);
  if (result != 0) return result;
  Reply reply(text);
  int32_t count = reply.Int();
  for (int32_t i = 0; i < count && reply.HasMore(); ++i) addresses.push_back(reply.Text(kVLMURLChars));
  return 0;
}

int GetNotReportVLMURLS(uint32_t since, std::vector<VLMURLRecord>& records) {
  std::u16string text;
  int result = Call(
      u"LOG_GET_NOTREPORT_VLMURLS", text,
      [](CCmdProtocol& request, const void* data) { request.AddUInt(*static_cast<const uint32_t*>(data)); },
      &since);
  if (result != 0) return result;
  Reply reply(text);
  uint32_t status = reply.ULong();
  if (status != 0) return static_cast<int>(status);
  uint32_t count = reply.ULong();
  for (uint32_t i = 0; i < count && reply.HasMore(); ++i) {
    VLMURLRecord record{};
    reply.Text(record.URL, kVLMURLChars);
    record.Time = reply.TextNumber();
    records.push_back(record);
  }
  return 0;
}

int ReportVLMURLS(const std::vector<VLMURLRecord>& records) {
  std::u16string text;
  int result = Call(
      u"OVU_REPORT_VLMURLS", text,
      [](CCmdProtocol& request, const void* data) {
        const auto& list = *static_cast<const std::vector<VLMURLRecord>*>(data);
        request.AddUInt(static_cast<uint32_t>(list.size()));
        for (const VLMURLRecord& record : list) request.Add(record.URL).AddUInt(record.Time);
      },
      &records);
  if (result != 0) return result;
  return static_cast<int>(Reply(text).TextNumber());
}
