// Requests on the reload program's pipe come from any process of the session: whatever the bytes,
// only the three exact command names reach a handler, only "KAVOL_RELOAD" starts services (the
// proxy first, and only when it is managed), nothing is ever stopped, and a liveness request is
// answered with its own text on "BRCln_<id>", which a recorder serves for id 42.
#include <stdlib.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "HVBotAlertAgentLite.h"
#include "KAVOL_Command.h"
#include "KAVOcl_Common.h"
#include "SrvCtl.h"
#include "platform/event.h"
#include "platform/wait.h"

namespace {

constexpr int32_t kRecordedReplyId = 42;

std::vector<std::string> g_serviceCalls;
uint32_t g_serviceResult = 0;

[[noreturn]] void Fail(const char* what) {
  std::fprintf(stderr, "%s\n", what);
  std::abort();
}

// Serves "BRCln_42" for the whole run and keeps the last reply it received.
class ReplyRecorder {
 public:
  ReplyRecorder() {
    m_stop = platform::Event::Create(true, false);
    if (!m_server.InitialWithEvent(u"BRCln_42", m_stop.get())) Fail("cannot serve the reply pipe");
    m_thread = std::thread([this] {
      std::string reply;
      while (m_server.FetchCmd(reply)) {
        std::lock_guard<std::mutex> lock(m_lock);
        m_reply = reply;
        m_arrived.notify_all();
      }
    });
  }

  std::optional<std::string> Take() {
    std::unique_lock<std::mutex> lock(m_lock);
    m_arrived.wait_for(lock, std::chrono::seconds(10), [this] { return m_reply.has_value(); });
    std::optional<std::string> reply = std::move(m_reply);
    m_reply.reset();
    return reply;
  }

 private:
  std::unique_ptr<platform::Event> m_stop;
  CPipeServer m_server;
  std::mutex m_lock;
  std::condition_variable m_arrived;
  std::optional<std::string> m_reply;
  std::thread m_thread;
};

ReplyRecorder& Recorder() {
  static ReplyRecorder* recorder = [] {
    std::string root = (std::filesystem::temp_directory_path() / "velmora-fuzz-XXXXXX").string();
    if (::mkdtemp(root.data()) == nullptr) Fail("mkdtemp failed");
    ::setenv("VELMORA_RUNTIME_DIR", root.c_str(), 1);
    ::setenv("VELMORA_SESSION", "fuzz", 1);
    return new ReplyRecorder;  // lives as long as the process
  }();
  return *recorder;
}

int g_reachedRow = -1;
template <int Row>
int RecordRow(const char16_t*) {
  g_reachedRow = Row;
  return 0;
}
constexpr LiteCommandRow kRecordingTable[] = {
    {kLiteCommandTable[0].name, &RecordRow<0>},
    {kLiteCommandTable[1].name, &RecordRow<1>},
    {kLiteCommandTable[2].name, &RecordRow<2>},
};

int ExpectedRow(const std::u16string& text) {
  std::u16string name = text.substr(0, text.find(u'\t'));
  for (int row = 0; row < 3; ++row) {
    if (name == kLiteCommandTable[row].name) return row;
  }
  return -1;
}

}  // namespace

SRVCTL_API uint32_t SCStartService(void* manager, const char* serviceName, uint32_t, uint32_t, uint32_t, uint32_t) {
  if (manager != nullptr) Fail("a manager was passed");
  g_serviceCalls.push_back(std::string("start ") + serviceName);
  return g_serviceResult;
}

SRVCTL_API uint32_t SCStopService(void*, const char* serviceName, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t) {
  g_serviceCalls.push_back(std::string("stop ") + serviceName);
  return g_serviceResult;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  ReplyRecorder& recorder = Recorder();
  g_dwInstQuor = data[0] & 1;
  g_serviceResult = (data[0] & 2) ? platform::ERROR_SERVICE_DOES_NOT_EXIST : 0;  // never 1056: no retries
  std::u16string bytes = WideTextFromBytes(std::string(reinterpret_cast<const char*>(data) + 1, size - 1));
  std::u16string text(bytes.c_str());  // as the fetch loop hands it on: up to the terminator
  const int expected = ExpectedRow(text);

  g_reachedRow = -1;
  LoadLiteCommandTable(kRecordingTable);
  DispatchLiteCommand(text.c_str());
  if (g_reachedRow != expected) Fail("a request reached the wrong handler");

  g_hLiteStopEvent = platform::Event::Create(true, false);
  g_serviceCalls.clear();
  LoadLiteCommandTable();
  DispatchLiteCommand(text.c_str());

  std::vector<std::string> expectedCalls;
  if (expected == 1) {
    if (g_dwInstQuor == 1) expectedCalls.push_back("start hvproxy");
    expectedCalls.push_back("start corvane");
  }
  if (g_serviceCalls != expectedCalls) Fail("unexpected service calls");
  bool ends = expected == 0 || expected == 1;
  if ((platform::WaitForOne(*g_hLiteStopEvent, 0) == platform::WAIT_OBJECT_0) != ends) Fail("stop event");

  if (expected == 2) {
    CCmdProtocol request(text.c_str(), -1);
    char16_t name[kLiteCommandNameChars];
    int32_t requestId = 0;
    request.NextText(name, kLiteCommandNameChars).NextInt(requestId);
    if (requestId == kRecordedReplyId) {
      std::optional<std::string> reply = recorder.Take();
      std::u16string terminated = text + u'\0';
      std::string sent(reinterpret_cast<const char*>(terminated.data()), terminated.size() * sizeof(char16_t));
      if (!reply || *reply != sent) Fail("the reply is not the request");
    }
  }
  g_hLiteStopEvent.reset();
  return 0;
}
