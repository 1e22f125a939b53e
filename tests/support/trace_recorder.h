// A stand-in log host for tests: listens on "Log_ServerNamePipe" and keeps the text of every
// trace record ("[tag][module]message") that the test's own process sends. Make it before the
// code under test traces, so that the process's trace calls find the host from the start.
#pragma once

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "command_pipe_stand_in.h"
#include "test_env.h"

namespace velmora::test {

class TraceRecorder {
 public:
  TraceRecorder() : m_host(nullptr, u"Log_ServerNamePipe") {}

  // The message texts received so far, in arrival order.
  std::vector<std::u16string> Texts() {
    std::vector<std::u16string> texts;
    for (const std::u16string& record : m_host.Requests()) {
      std::vector<std::u16string> fields = CommandPipeStandIn::Fields(record);
      if (fields.size() >= 8) texts.push_back(fields[7]);
    }
    return texts;
  }

  // How many received texts contain fragment.
  size_t Count(const std::u16string& fragment) {
    std::vector<std::u16string> texts = Texts();
    return static_cast<size_t>(std::count_if(texts.begin(), texts.end(), [&](const std::u16string& text) {
      return text.find(fragment) != std::u16string::npos;
    }));
  }

  // Waits until a text containing fragment has arrived.
  bool WaitFor(const std::u16string& fragment, uint32_t patienceMs = 30000) {
    return WaitUntil([&] { return Count(fragment) > 0; }, patienceMs);
  }

 private:
  CommandPipeStandIn m_host;
};

}  // namespace velmora::test
