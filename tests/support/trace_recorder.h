// A stand-in log host for tests that check what a program traced: it listens on
// "Log_ServerNamePipe" in the test's runtime folder and keeps every record.
#pragma once

#include <string>
#include <vector>

#include "command_pipe_stand_in.h"

namespace velmora::test {

class TraceRecorder {
 public:
  TraceRecorder();

  bool Listening() const { return m_host.Listening(); }
  // Every record so far as "<level> <module> <message>" (the record's "[tag][program]" prefix
  // left out), in arrival order. Records this process traced before the call are all there.
  std::vector<std::string> Lines();
  bool Has(const std::string& line);
  // The lines whose message contains text.
  std::vector<std::string> Matching(const std::string& text);

 private:
  CommandPipeStandIn m_host;
  int m_marks = 0;
};

}  // namespace velmora::test
