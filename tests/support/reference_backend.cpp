/*
 * Launches the staged backend with its data and port files in a test folder and learns its port
 * from the port file. It then gives the test config text that points an agent at it, the reports
 * it stored as JSON lines, and HTTPS POSTs to its control endpoint. The destructor terminates and
 * reaps the process.
 */
#include "reference_backend.h"

#include <curl/curl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <cstdlib>
#include <sstream>

#include "test_env.h"

namespace velmora::test {

ReferenceBackend::~ReferenceBackend() {
  if (m_pid > 0) {
    ::kill(m_pid, SIGTERM);
    ::waitpid(m_pid, nullptr, 0);
  }
}

bool ReferenceBackend::Start(const std::string& folder, const std::string& arguments) {
  m_folder = folder;
  const std::string portFile = folder + "/velmora-backend.port";
  m_pid = LaunchProgram(VELMORA_DIST_DIR "/velmora-backend", "--data \"" + folder + "/velmora-backend.jsonl\" --port-file \"" +
                                                                portFile + "\" " + arguments);
  if (m_pid <= 0) return false;
  const bool listening = WaitUntil([&] {
    // A child that has already exited is reaped here and marked with -1, which ends the wait at
    // once instead of polling for a port file that will never come.
    if (::waitpid(m_pid, nullptr, WNOHANG) == m_pid) m_pid = -1;
    return m_pid < 0 || !ReadFile(portFile).empty();
  });
  if (!listening || m_pid < 0) {
    ADD_FAILURE() << "velmora-backend did not start";
    return false;
  }
  // atoi gives 0 for text that holds no number, which makes Start answer false.
  m_port = std::atoi(ReadFile(portFile).c_str());
  return m_port > 0;
}

std::string ReferenceBackend::ConfigSection() const {
  return "[Backend Server]\nServer=127.0.0.1\nPort=" + std::to_string(m_port) + "\nCAFile=" + CertificateFile() + "\n";
}

std::vector<std::string> ReferenceBackend::Reports() const {
  std::vector<std::string> lines;
  std::istringstream data(ReadFile(m_folder + "/velmora-backend.jsonl"));
  for (std::string line; std::getline(data, line);) lines.push_back(line);
  return lines;
}

bool ReferenceBackend::WaitForReports(size_t count, uint32_t patienceMs) const {
  return WaitUntil([&] { return Reports().size() >= count; }, patienceMs);
}

bool ReferenceBackend::Control(const std::string& body) const {
  CURL* handle = curl_easy_init();
  if (handle == nullptr) return false;
  const std::string url = "https://127.0.0.1:" + std::to_string(m_port) + "/control";
  const std::string certificate = CertificateFile();
  curl_easy_setopt(handle, CURLOPT_URL, url.c_str());
  curl_easy_setopt(handle, CURLOPT_CAINFO, certificate.c_str());
  // An empty proxy string stops libcurl from using a proxy set in the environment, so the request
  // goes straight to 127.0.0.1.
  curl_easy_setopt(handle, CURLOPT_PROXY, "");
  curl_easy_setopt(handle, CURLOPT_COPYPOSTFIELDS, body.c_str());
  curl_easy_setopt(handle, CURLOPT_TIMEOUT, 30L);
  long status = 0;
  const bool done = curl_easy_perform(handle) == CURLE_OK &&
                    curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status) == CURLE_OK && status == 200;
  curl_easy_cleanup(handle);
  return done;
}

std::string JsonMember(const std::string& line, const std::string& name) {
  const std::string key = "\"" + name + "\":\"";
  size_t at = line.find(key);
  if (at == std::string::npos) return {};
  std::string value;
  // Copies up to the first unescaped quote, dropping each backslash and keeping the next character
  // as is: {"report":"a\"b"} gives a"b, and \n gives n.
  for (at += key.size(); at < line.size() && line[at] != '"'; ++at) {
    if (line[at] == '\\' && at + 1 < line.size()) ++at;
    value += line[at];
  }
  return value;
}

}  // namespace velmora::test
