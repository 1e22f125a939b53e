// A log host for a test: started from a folder of its own below the test's root, it keeps at level
// 8 the traces of every program the test starts, which is how a test sees what they did. The
// installation itself has no "qzdebug.ini", so a service there starts no second host that could
// outlive the test.
#pragma once

#include <sys/types.h>

#include <string>

namespace velmora::test {

class ScopedLogHost {
 public:
  // Copies "LogHost" from the installation folder (with its trailing '/') and starts it.
  ScopedLogHost(const std::string& root, const std::string& installation);
  // Ends the host.
  ~ScopedLogHost();
  ScopedLogHost(const ScopedLogHost&) = delete;
  ScopedLogHost& operator=(const ScopedLogHost&) = delete;

  // Whether the host's pipe listens.
  bool Listening() const { return m_listening; }
  const std::string& TraceFile() const { return m_traceFile; }
  std::string Traces() const;
  bool Traced(const std::string& text) const;
  // Waits until the text has been traced; false after the patience of WaitUntil.
  bool WaitForTrace(const std::string& text) const;

 private:
  std::string m_traceFile;
  pid_t m_pid = -1;
  bool m_listening = false;
};

}  // namespace velmora::test
