/*
 * Serves a pipe on a thread of its own: each non-empty request is stored as UTF-16 text and
 * waiting test threads are woken. When an answerer is set, its reply goes back on the reply pipe
 * named by the request's second field. Test threads share the stored requests with the serving
 * thread under one mutex.
 */
#include "command_pipe_stand_in.h"

#include <chrono>

#include "KAVOcl_Common.h"
#include "pipe_Util.h"
#include "platform/text.h"

namespace velmora::test {

CommandPipeStandIn::CommandPipeStandIn(Answerer answerer, const char16_t* pipeName)
    : m_answerer(std::move(answerer)), m_stop(platform::Event::Create(true, false)) {
  m_listening = m_server.InitialWithEvent(pipeName, m_stop.get());
  // The thread starts only when the server was set up, so Serve never runs on a pipe that failed.
  if (m_listening) m_thread = std::thread([this] { Serve(); });
}

CommandPipeStandIn::~CommandPipeStandIn() {
  m_stop->Set();
  if (m_thread.joinable()) m_thread.join();
}

void CommandPipeStandIn::Serve() {
  std::string bytes;
  while (m_server.FetchCmd(bytes)) {
    if (bytes.empty()) continue;
    std::u16string text = WideTextFromBytes(bytes);
    {
      std::lock_guard<std::mutex> guard(m_lock);
      m_requests.push_back(text);
    }
    m_arrived.notify_all();
    if (m_answerer) Answer(Fields(text));
  }
}

void CommandPipeStandIn::Answer(const std::vector<std::u16string>& fields) {
  std::optional<std::u16string> reply = m_answerer(fields);
  // Nothing is sent when the answerer gives no reply, or when the request has no second field to
  // name a reply pipe.
  if (!reply || fields.size() < 2) return;
  CPipeClient client;
  if (!client.Open(ReplyPipeName(platform::WideToInt(fields[1])).c_str())) return;
  // The terminator is sent too: a reply of u"ok" gives (2 + 1) * 2 = 6 bytes.
  size_t count = (reply->size() + 1) * sizeof(char16_t);
  client.Send(reply->c_str(), count);
}

bool CommandPipeStandIn::WaitForRequests(size_t count, uint32_t patienceMs) {
  std::unique_lock<std::mutex> guard(m_lock);
  return m_arrived.wait_for(guard, std::chrono::milliseconds(patienceMs),
                            [&] { return m_requests.size() >= count; });
}

std::vector<std::u16string> CommandPipeStandIn::Requests() {
  std::lock_guard<std::mutex> guard(m_lock);
  return m_requests;
}

std::vector<std::u16string> CommandPipeStandIn::Fields(const std::u16string& request) {
  // Copying through c_str() cuts the text at its first NUL, which drops the terminator. u"Get\t7"
  // with its terminator splits into "Get" and "7"; a trailing tab adds an empty field, and an
  // empty request gives one empty field.
  std::u16string text(request.c_str());
  std::vector<std::u16string> fields;
  size_t start = 0;
  for (;;) {
    size_t tab = text.find(u'\t', start);
    fields.push_back(text.substr(start, tab == std::u16string::npos ? std::u16string::npos : tab - start));
    if (tab == std::u16string::npos) return fields;
    start = tab + 1;
  }
}

}  // namespace velmora::test
