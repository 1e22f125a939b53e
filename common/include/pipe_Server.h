// The listening end of a pipe: one message per client connection, received whole.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/event.h"
#include "platform/pipe.h"
#include "platform/timer.h"
#include "platform/wait.h"

class CPipeServer {
 public:
  static constexpr uint32_t kMaxInstances = 255;
  static constexpr size_t kBufferBytes = 512000;
  static constexpr int kCreateAttempts = 6;
  static constexpr uint32_t kCreateRetryMs = 100;
  // Any local user may connect, so what one client may make the server hold is bounded. The
  // default keeps every command message whole; small servers (the log host) set less.
  static constexpr size_t kDefaultMessageLimitBytes = 64u << 20;
  // A connected client that sends nothing for this long is closed.
  static constexpr uint32_t kDefaultIdleLimitMs = 5000;
  // While taking clients fails (out of descriptors), the listener rests this long between tries.
  static constexpr uint32_t kAcceptRetryMs = 100;

  CPipeServer();
  ~CPipeServer();
  CPipeServer(const CPipeServer&) = delete;
  CPipeServer& operator=(const CPipeServer&) = delete;

  // One instance whose receive ends when event is signalled. Without an event the server makes
  // its own ("PIPE_OBJ_LOCAL_EVENT_<thread id>"), which nobody sets.
  bool InitialWithEvent(const char16_t* pipeName, platform::Event* event);

  // One instance whose every wait for data ends after replyLimitSeconds (0: no limit), and also
  // as soon as stopObject (may be null) is signalled.
  bool InitialWithTimer(const char16_t* pipeName, uint32_t replyLimitSeconds,
                        platform::WaitObject* stopObject = nullptr);

  // Listens on pipeName for count instances (1 to 255); userObject (may be null) ends a receive.
  // true when listening. FetchCmd on a server that failed here fails at once. Whatever the
  // count, up to kMaxInstances clients are held and read at once, so that a client that
  // connects and sends nothing never keeps the others waiting.
  bool Initial(uint32_t count, const char16_t* pipeName, platform::WaitObject* userObject);

  // A message longer than maxBytes is dropped and its client closed (traced). Also bounds the
  // unfinished messages of all clients together, at twice maxBytes.
  void SetMessageLimit(size_t maxBytes);
  // A client connected and silent for idleMs is closed and its unfinished message dropped.
  void SetIdleLimit(uint32_t idleMs);

  // Receives the next client's message whole: true and its bytes (possibly none, when a client
  // closed without writing), or false when the user object was signalled or the wait failed;
  // bytes received so far are then dropped.
  bool FetchCmd(std::string& output);

 private:
  struct Client {
    std::unique_ptr<platform::PipeConnection> connection;
    std::string message;
    uint64_t lastActivityMs = 0;
  };
  enum class Step { Continue, MessageComplete, UserObject, WaitFailed };

  bool CreateListener();
  Step WaitStep(std::string& output);
  bool ListenerRests(uint64_t now) const;
  uint32_t NextDeadlineMs(uint64_t now) const;
  void TakeClient(uint64_t now);
  bool ReadClient(size_t index, uint64_t now, std::string& output);
  void CloseClient(size_t index);
  void CloseIdleClients(uint64_t now);
  void ArmReplyLimit();

  std::u16string m_pipeName;
  std::unique_ptr<platform::PipeListener> m_listener;
  std::vector<Client> m_clients;
  platform::WaitObject* m_userObject = nullptr;
  platform::WaitObject* m_stopObject = nullptr;
  std::unique_ptr<platform::WaitObject> m_ownedUserObject;
  platform::WaitableTimer* m_timer = nullptr;
  uint32_t m_replyLimitSeconds = 0;
  size_t m_messageLimit = kDefaultMessageLimitBytes;
  size_t m_bufferedBytes = 0;  // unfinished messages of all clients
  uint32_t m_idleLimitMs = kDefaultIdleLimitMs;
  uint64_t m_acceptResumeMs = 0;
  bool m_rearmReplyLimit = true;
  bool m_listening = false;
  std::unique_ptr<char[]> m_buf;
};
