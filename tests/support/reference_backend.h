// The reference backend (dist/velmora-backend) run by a test on 127.0.0.1 with its data,
// certificate and port file in a folder of the test's.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

namespace velmora::test {

class ReferenceBackend {
 public:
  ReferenceBackend() = default;
  ~ReferenceBackend();
  ReferenceBackend(const ReferenceBackend&) = delete;
  ReferenceBackend& operator=(const ReferenceBackend&) = delete;

  // Starts the server with its files in folder and the extra arguments, and waits until it
  // listens. false (with a test failure) when it does not.
  bool Start(const std::string& folder, const std::string& arguments = "");

  int Port() const { return m_port; }
  std::string CertificateFile() const { return m_folder + "/velmora-backend-cert.pem"; }
  // "Backend Server" keys of Config.ini that make an agent report here and trust the server.
  std::string ConfigSection() const;

  // The data file's lines (one JSON object per report taken), and a wait for the count to reach n.
  std::vector<std::string> Reports() const;
  bool WaitForReports(size_t count, uint32_t patienceMs = 30000) const;

  // POSTs a change of behaviour ("status=503", "stall=1") to /control; true when it was taken.
  bool Control(const std::string& body) const;

 private:
  std::string m_folder;
  pid_t m_pid = -1;
  int m_port = 0;
};

// The text of a JSON string member ("report":"...") of one data line, unescaped as far as the
// backend escapes; empty when absent.
std::string JsonMember(const std::string& line, const std::string& name);

}  // namespace velmora::test
