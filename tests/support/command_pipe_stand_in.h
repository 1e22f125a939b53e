// A stand-in for a command pipe ("KAVONamePipe" unless told otherwise) on a thread of the test:
// it records every request and answers those that carry a request id the way every handler does,
// on the request's reply pipe, with the text that the test's answerer gives (none: no reply).
#pragma once

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "pipe_Server.h"
#include "platform/event.h"

namespace velmora::test {

class CommandPipeStandIn {
 public:
  // Gets the request's fields (name first) and answers the reply text, or nothing for no reply.
  using Answerer = std::function<std::optional<std::u16string>(const std::vector<std::u16string>& fields)>;

  explicit CommandPipeStandIn(Answerer answerer = nullptr, const char16_t* pipeName = u"KAVONamePipe");
  ~CommandPipeStandIn();
  CommandPipeStandIn(const CommandPipeStandIn&) = delete;
  CommandPipeStandIn& operator=(const CommandPipeStandIn&) = delete;

  bool Listening() const { return m_listening; }
  // Waits until count requests have arrived (false after patienceMs) and answers them whole,
  // terminators included, in arrival order.
  bool WaitForRequests(size_t count, uint32_t patienceMs = 30000);
  std::vector<std::u16string> Requests();

  // The fields of a request text, split at its tabs, without its terminator.
  static std::vector<std::u16string> Fields(const std::u16string& request);

 private:
  void Serve();
  void Answer(const std::vector<std::u16string>& fields);

  Answerer m_answerer;
  std::unique_ptr<platform::Event> m_stop;
  CPipeServer m_server;
  bool m_listening = false;
  std::mutex m_lock;
  std::condition_variable m_arrived;
  std::vector<std::u16string> m_requests;
  std::thread m_thread;
};

}  // namespace velmora::test
