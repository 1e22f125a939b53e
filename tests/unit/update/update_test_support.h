// What the update tests share: a file's mode, whether another process holds the update mutex,
// and an https update source that answers only when the test lets it.
#pragma once

#include <sys/stat.h>

#include <condition_variable>
#include <mutex>
#include <string>

#include "HvUpdate.h"
#include "platform/error.h"
#include "platform/mutex.h"
#include "tls_server.h"

namespace velmora::test {

inline mode_t ModeOf(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 ? info.st_mode & 07777 : 0;
}

inline bool UpdateMutexHeldElsewhere() {
  auto mutex = platform::NamedMutex::Open(HVU_UPDATE_MUTEX_NAME);
  return mutex && mutex->Wait(0) == platform::WAIT_TIMEOUT;
}

// Serves "ovuinfo.ini" offering version 1.0 at Address(), held back until Release().
class HeldHttpsSource {
 public:
  ~HeldHttpsSource() { Release(); }

  bool Start(const std::string& folder) {
    return m_server.Start(folder, [this](httplib::SSLServer& https) {
      https.Get("/held/ovuinfo.ini", [this](const httplib::Request&, httplib::Response& response) {
        std::unique_lock guard(m_lock);
        m_releasedCondition.wait(guard, [this] { return m_released; });
        response.set_content("[194]\nVersion=1.0\n", "text/plain");
      });
    });
  }

  std::string Address() const { return "https://127.0.0.1:" + std::to_string(m_server.Port()) + "/held"; }
  const std::string& CertificateFile() const { return m_server.CertificateFile(); }

  void Release() {
    {
      std::lock_guard guard(m_lock);
      m_released = true;
    }
    m_releasedCondition.notify_all();
  }

 private:
  std::mutex m_lock;
  std::condition_variable m_releasedCondition;
  bool m_released = false;
  TlsEchoServer m_server;  // last: it stops before the state its handler uses goes
};

}  // namespace velmora::test
