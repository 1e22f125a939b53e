// The listening end of a pipe. A receive collects everything one client writes until it closes,
// in as many reads as it takes; the user object (stop event or reply-limit timer) ends it at once.
#include "pipe_Server.h"

#include <algorithm>
#include <new>

#include "dl_DebugLog.h"
#include "platform/clock.h"
#include "platform/error.h"
#include "platform/identity.h"
#include "platform/text.h"

namespace {

constexpr char16_t kModule[] = u"pipe_Server";
// The pipe's full Windows-style path ("\\.\pipe\" + name) was limited to 255 characters.
constexpr size_t kPipePrefixChars = 9;
constexpr size_t kPipePathChars = 255;

std::u16string BoundedPipeName(const char16_t* pipeName) {
  std::u16string name = pipeName != nullptr ? pipeName : u"";
  if (name.size() > kPipePathChars - kPipePrefixChars) name.resize(kPipePathChars - kPipePrefixChars);
  return name;
}

bool Signalled(platform::WaitObject* object) { return object != nullptr && object->TestSignalled(); }

}  // namespace

CPipeServer::CPipeServer() : m_buf(new (std::nothrow) char[kBufferBytes]) {}

CPipeServer::~CPipeServer() = default;

bool CPipeServer::InitialWithEvent(const char16_t* pipeName, platform::Event* event) {
  platform::WaitObject* userObject = event;
  if (event == nullptr) {
    std::string eventName =
        platform::StringFormatA("PIPE_OBJ_LOCAL_EVENT_%u", platform::GetCurrentThreadId());
    std::unique_ptr<platform::Event> owned = platform::Event::CreateNamed(eventName, true, false);
    if (!owned) {
      DebugTraceW(5, kModule, __LINE__,
                  u"[CPipeServer::Initial] CreateEvent PIPE_OBJ_LOCAL_EVENT Failed! err=%d",
                  platform::GetLastError());
    } else {
      userObject = owned.get();
      m_ownedUserObject = std::move(owned);
    }
  }
  return Initial(1, pipeName, userObject);
}

bool CPipeServer::InitialWithTimer(const char16_t* pipeName, uint32_t replyLimitSeconds,
                                   platform::WaitObject* stopObject) {
  // The timer lives in this process only, so servers on different threads never share one.
  std::unique_ptr<platform::WaitableTimer> timer = platform::WaitableTimer::Create(true);
  if (!timer) {
    DebugTraceW(5, kModule, __LINE__,
                u"[CPipeServer::Initial] CreateEvent PIPE_TIMER_OBJ_LOCAL_EVENT Failed! err=%d",
                platform::GetLastError());
  } else {
    m_timer = timer.get();
    m_ownedUserObject = std::move(timer);
  }
  m_replyLimitSeconds = replyLimitSeconds;
  m_stopObject = stopObject;
  return Initial(1, pipeName, m_timer);
}

bool CPipeServer::Initial(uint32_t count, const char16_t* pipeName, platform::WaitObject* userObject) {
  m_pipeName = BoundedPipeName(pipeName);
  m_userObject = userObject;
  m_clients.clear();
  m_bufferedBytes = 0;
  m_listener.reset();
  if (count == 0) {
    platform::SetLastError(platform::ERROR_INVALID_PARAMETER);
    m_listening = false;
  } else {
    m_listening = CreateListener();
  }
  return m_listening;
}

void CPipeServer::SetMessageLimit(size_t maxBytes) { m_messageLimit = maxBytes; }

void CPipeServer::SetIdleLimit(uint32_t idleMs) { m_idleLimitMs = idleMs; }

bool CPipeServer::CreateListener() {
  std::string name = platform::Utf16ToUtf8(m_pipeName);
  for (int attempt = 1;; ++attempt) {
    m_listener = platform::PipeListener::Create(name, true);
    if (m_listener) return true;
    uint32_t error = platform::GetLastError();
    if (error != platform::ERROR_PIPE_BUSY) {
      DebugTraceW(5, kModule, __LINE__, u"[CPipeServer::Initial] CreateNamedPipe failed! err=%d",
                  error);
      return false;
    }
    if (attempt == kCreateAttempts) break;
    platform::Sleep(kCreateRetryMs);
  }
  DebugTraceW(5, kModule, __LINE__, u"[CPipeServer::Initial] Retry %d times. Still Failed!",
              kCreateAttempts - 1);
  platform::SetLastError(platform::ERROR_PIPE_BUSY);
  return false;
}

bool CPipeServer::ListenerRests(uint64_t now) const { return now < m_acceptResumeMs; }

// How long a wait may last before an idle client is due to be closed or the listener to be
// tried again.
uint32_t CPipeServer::NextDeadlineMs(uint64_t now) const {
  uint64_t deadline = UINT64_MAX;
  for (const Client& client : m_clients) {
    deadline = std::min(deadline, client.lastActivityMs + m_idleLimitMs);
  }
  if (ListenerRests(now)) deadline = std::min(deadline, m_acceptResumeMs);
  if (deadline == UINT64_MAX) return platform::INFINITE;
  return deadline <= now ? 0 : static_cast<uint32_t>(std::min<uint64_t>(deadline - now, UINT32_MAX - 1));
}

void CPipeServer::CloseClient(size_t index) {
  m_bufferedBytes -= m_clients[index].message.size();
  m_clients.erase(m_clients.begin() + static_cast<std::ptrdiff_t>(index));
}

void CPipeServer::CloseIdleClients(uint64_t now) {
  for (size_t i = m_clients.size(); i-- > 0;) {
    if (now - m_clients[i].lastActivityMs < m_idleLimitMs) continue;
    DebugTraceW(5, kModule, __LINE__, u"[CPipeServer::FetchCmd] Client idle for %u ms, closed",
                m_idleLimitMs);
    CloseClient(i);
  }
}

// At the limit of clients held, the one silent longest makes room for the newcomer.
void CPipeServer::TakeClient(uint64_t now) {
  std::unique_ptr<platform::PipeConnection> connection = m_listener->Accept();
  if (!connection) {
    uint32_t error = platform::GetLastError();
    if (error == platform::ERROR_IO_PENDING) return;  // the client gave up before being taken
    DebugTraceW(5, kModule, __LINE__, u"[CPipeServer::FetchCmd] Accept failed! err=%d", error);
    m_acceptResumeMs = now + kAcceptRetryMs;
    return;
  }
  if (m_clients.size() >= kMaxInstances) {
    auto quietest = std::min_element(m_clients.begin(), m_clients.end(), [](const Client& a, const Client& b) {
      return a.lastActivityMs < b.lastActivityMs;
    });
    DebugTraceW(5, kModule, __LINE__, u"[CPipeServer::FetchCmd] %u clients held, the quietest closed",
                kMaxInstances);
    CloseClient(static_cast<size_t>(quietest - m_clients.begin()));
  }
  m_clients.push_back(Client{std::move(connection), {}, now});
}

// One read from a client. true when its message is complete (end of file, or a broken
// connection, which ends a message as the client's close does); output then holds it.
bool CPipeServer::ReadClient(size_t index, uint64_t now, std::string& output) {
  Client& client = m_clients[index];
  ssize_t got = client.connection->Read(m_buf.get(), kBufferBytes);
  if (got < 0 && platform::GetLastError() == platform::ERROR_IO_PENDING) return false;
  if (got <= 0) {
    m_bufferedBytes -= client.message.size();
    output = std::move(client.message);
    client.message.clear();
    CloseClient(index);
    return true;
  }
  size_t length = static_cast<size_t>(got);
  if (client.message.size() + length > m_messageLimit || m_bufferedBytes + length > 2 * m_messageLimit) {
    DebugTraceW(5, kModule, __LINE__,
                u"[CPipeServer::FetchCmd] Message longer than %u bytes dropped, client closed",
                static_cast<uint32_t>(std::min<size_t>(m_messageLimit, UINT32_MAX)));
    CloseClient(index);
    return false;
  }
  client.message.append(m_buf.get(), length);
  client.lastActivityMs = now;
  m_bufferedBytes += length;
  return false;
}

void CPipeServer::ArmReplyLimit() {
  if (m_timer != nullptr && m_replyLimitSeconds != 0 &&
      !m_timer->SetRelative(static_cast<uint64_t>(m_replyLimitSeconds) * 1000)) {
    DebugTraceW(5, kModule, __LINE__, u"SetWaitableTimer failed (%d)\n", platform::GetLastError());
  }
}

// One wait over the clients (first, so that data already sent is read before another client is
// taken), the listener and the user object, then at most one accept or read.
CPipeServer::Step CPipeServer::WaitStep(std::string& output) {
  if (m_rearmReplyLimit) ArmReplyLimit();
  uint64_t now = platform::GetTickCount64();
  std::vector<platform::WaitObject*> handles;
  handles.reserve(m_clients.size() + 2);
  for (Client& client : m_clients) handles.push_back(client.connection.get());
  const size_t listenerIndex = ListenerRests(now) ? SIZE_MAX : handles.size();
  if (listenerIndex != SIZE_MAX) handles.push_back(m_listener.get());
  const size_t userIndex = m_userObject != nullptr ? handles.size() : SIZE_MAX;
  if (userIndex != SIZE_MAX) handles.push_back(m_userObject);
  const size_t stopIndex = m_stopObject != nullptr ? handles.size() : SIZE_MAX;
  if (stopIndex != SIZE_MAX) handles.push_back(m_stopObject);

  uint32_t timeout = NextDeadlineMs(now);
  uint32_t result = platform::WAIT_TIMEOUT;
  if (!handles.empty()) {
    result = platform::WaitForAny(handles, timeout);
  } else if (timeout != platform::INFINITE) {
    platform::Sleep(timeout);
  } else {
    result = platform::WAIT_FAILED;
  }
  now = platform::GetTickCount64();
  if (result == platform::WAIT_FAILED) return Step::WaitFailed;
  // The reply limit bounds each wait for the client, not the server's own idle-client rounds.
  m_rearmReplyLimit = result != platform::WAIT_TIMEOUT;
  if (result != platform::WAIT_TIMEOUT) {
    size_t index = result - platform::WAIT_OBJECT_0;
    if (index == userIndex || index == stopIndex) return Step::UserObject;
    if (index == listenerIndex) {
      TakeClient(now);
    } else if (ReadClient(index, now, output)) {
      return Step::MessageComplete;
    }
  }
  CloseIdleClients(now);
  return Step::Continue;
}

bool CPipeServer::FetchCmd(std::string& output) {
  output.clear();
  if (!m_buf) {
    DebugTraceW(5, kModule, __LINE__, u"[CPipeServer::FetchCmd] m_buf == NULL");
    return false;
  }
  if (!m_listening) {
    // Waiting on nothing but the user object would never end.
    platform::SetLastError(platform::ERROR_INVALID_HANDLE);
    return false;
  }
  m_rearmReplyLimit = true;
  for (;;) {
    Step step = WaitStep(output);
    if (step == Step::UserObject || Signalled(m_userObject) || Signalled(m_stopObject)) {
      DebugTraceW(5, kModule, __LINE__, u"[CPipeServer::FetchCmd] User define object is not signaled!");
      step = Step::UserObject;
    }
    if (step == Step::MessageComplete) return true;
    if (step == Step::Continue) continue;
    output.clear();
    m_clients.clear();
    m_bufferedBytes = 0;
    if (step == Step::UserObject) platform::SetLastError(platform::ERROR_TIMEOUT);
    return false;
  }
}
