// An HTTPS server on localhost with a freshly made self-signed certificate. POST /echo answers
// "<method> <body> <User-Agent>", so a test sees what its handle sent.
#pragma once

#include <httplib.h>

#include <memory>
#include <string>
#include <thread>

#include "SelfSignedCertificate.h"

namespace velmora::test {

class TlsEchoServer {
 public:
  ~TlsEchoServer() {
    if (m_server) m_server->stop();
    if (m_thread.joinable()) m_thread.join();
  }

  // Writes key and certificate into folder and starts serving.
  bool Start(const std::string& folder) {
    m_certificateFile = folder + "/server-cert.pem";
    m_keyFile = folder + "/server-key.pem";
    if (!MakeSelfSignedCertificate(m_certificateFile, m_keyFile, 1)) return false;
    m_server = std::make_unique<httplib::SSLServer>(m_certificateFile.c_str(), m_keyFile.c_str());
    if (!m_server->is_valid()) return false;
    m_server->Post("/echo", [](const httplib::Request& request, httplib::Response& response) {
      response.set_content(request.method + " " + request.body + " " + request.get_header_value("User-Agent"),
                           "text/plain");
    });
    // Bound means listening: connections queue until the accept loop runs.
    m_port = m_server->bind_to_any_port("127.0.0.1");
    if (m_port <= 0) return false;
    m_thread = std::thread([this] { m_server->listen_after_bind(); });
    return true;
  }

  int Port() const { return m_port; }
  const std::string& CertificateFile() const { return m_certificateFile; }

 private:
  std::string m_certificateFile;
  std::string m_keyFile;
  std::unique_ptr<httplib::SSLServer> m_server;
  std::thread m_thread;
  int m_port = 0;
};

}  // namespace velmora::test
