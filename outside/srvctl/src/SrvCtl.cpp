// Starting and stopping a service, waiting for the state it reports. Every status a service
// reports is a write of its file in the services folder, and its process's end closes that file,
// so the waits watch the folder instead of polling.
#include "SrvCtl.h"

#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <span>
#include <string>

#include "platform/error.h"
#include "platform/folder_watch.h"
#include "platform/object_namespace.h"
#include "platform/service_manager.h"
#include "platform/text.h"
#include "platform/unique_fd.h"
#include "platform/wait.h"

namespace {

using namespace platform;
using Clock = std::chrono::steady_clock;

constexpr uint32_t kDefaultWaitMs = 30000;

uint32_t WaitLimitMs() {
  const char* text = std::getenv(kSrvCtlWaitVariable);
  if (text == nullptr) return kDefaultWaitMs;
  int32_t value = TextToInt(text);
  return value > 0 ? static_cast<uint32_t>(value) : kDefaultWaitMs;
}

// What the manager says about the service. A process that has reported "stopped" may not have
// ended yet: the service counts as gone only once its process no longer holds it.
struct ServiceState {
  SERVICE_STATUS_PROCESS status;

  bool Live() const { return status.dwProcessId != 0; }
  bool Is(uint32_t state) const { return status.dwCurrentState == state; }
  bool Stopping() const { return Live() && (Is(SERVICE_STOP_PENDING) || Is(SERVICE_STOPPED)); }
};

// Signalled once the process has ended. Its files, and the status file's liveness lock with
// them, are released before that, while the folder watch may fire just before the release.
class ProcessEnd : public WaitObject {
 public:
  explicit ProcessEnd(uint32_t processId)
      : m_fd(processId == 0 ? -1 : static_cast<int>(::syscall(SYS_pidfd_open, static_cast<pid_t>(processId), 0))) {}
  bool Valid() const { return m_fd.Valid(); }
  int PollFd() const override { return m_fd.Get(); }
  bool TestSignalled() override {
    pollfd entry{m_fd.Get(), POLLIN, 0};
    return ::poll(&entry, 1, 0) > 0;
  }

 private:
  UniqueFd m_fd;
};

class ServiceWatch {
 public:
  // Watches before the first read, so that no change between a read and a wait goes unseen. The
  // waits of one call share one limit, counted from here.
  static uint32_t Open(const char* serviceName, std::unique_ptr<ServiceWatch>* watch) {
    std::unique_ptr<ServiceWatch> made(new ServiceWatch);
    ScHandle manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    if (!manager) return GetLastError();
    made->m_service = OpenServiceW(manager, Utf8ToUtf16(serviceName).c_str(), SERVICE_ALL_ACCESS);
    if (!made->m_service) return GetLastError();
    std::string statusPath = ServiceStatusPath(Utf16ToUtf8(made->m_service.ServiceName()));
    if (statusPath.empty()) return GetLastError();
    std::string folder = statusPath.substr(0, statusPath.rfind('/'));
    made->m_folderWatch = FolderWatch::Create(folder, FILE_NOTIFY_CHANGE_FILE_NAME | FILE_NOTIFY_CHANGE_LAST_WRITE);
    if (!made->m_folderWatch) return GetLastError();
    made->m_deadline = Clock::now() + std::chrono::milliseconds(WaitLimitMs());
    *watch = std::move(made);
    return ERROR_SUCCESS;
  }

  const ScHandle& Service() const { return m_service; }

  ServiceState Read() const {
    ServiceState state;
    QueryServiceStatusEx(m_service, &state.status);
    return state;
  }

  // Reads the state at every change until done holds for it; false when the limit came first.
  template <typename Done>
  bool WaitUntil(Done done, ServiceState* state) {
    for (;;) {
      *state = Read();
      if (done(*state)) return true;
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(m_deadline - Clock::now()).count();
      if (left <= 0) return false;
      ProcessEnd processEnd(state->status.dwProcessId);
      WaitObject* objects[] = {m_folderWatch.get(), &processEnd};
      std::span<WaitObject* const> watched(objects, processEnd.Valid() ? 2 : 1);
      if (WaitForAny(watched, static_cast<uint32_t>(left)) == WAIT_FAILED) return false;
    }
  }

 private:
  ServiceWatch() = default;
  ScHandle m_service;
  std::unique_ptr<FolderWatch> m_folderWatch;
  Clock::time_point m_deadline;
};

bool ProcessGone(const ServiceState& now) { return !now.Live(); }

uint32_t CheckArguments(const void* manager, const char* serviceName, std::initializer_list<uint32_t> reserved) {
  if (manager != nullptr) return ERROR_NOT_SUPPORTED;
  if (serviceName == nullptr) return ERROR_INVALID_PARAMETER;
  for (uint32_t value : reserved) {
    if (value != 0) return ERROR_INVALID_PARAMETER;
  }
  return ERROR_SUCCESS;
}

// Why a service that was started ended up stopped.
uint32_t StartFailure(const SERVICE_STATUS& status) {
  if (status.dwWin32ExitCode != ERROR_SUCCESS) return status.dwWin32ExitCode;
  if (status.dwServiceSpecificExitCode != ERROR_SUCCESS) return status.dwServiceSpecificExitCode;
  return ERROR_PROCESS_ABORTED;
}

uint32_t StartService(const char* serviceName) {
  std::unique_ptr<ServiceWatch> watch;
  uint32_t error = ServiceWatch::Open(serviceName, &watch);
  if (error != ERROR_SUCCESS) return error;
  ServiceState state = watch->Read();
  if (state.Stopping() && !watch->WaitUntil(&ProcessGone, &state)) return ERROR_SERVICE_REQUEST_TIMEOUT;
  if (state.Live()) return ERROR_SERVICE_ALREADY_RUNNING;
  if (!StartServiceW(watch->Service(), 0, nullptr)) return GetLastError();
  auto decided = [](const ServiceState& now) {
    return now.Is(SERVICE_RUNNING) || now.Is(SERVICE_STOPPED) || !now.Live();
  };
  if (!watch->WaitUntil(decided, &state)) return ERROR_SERVICE_REQUEST_TIMEOUT;
  return state.Is(SERVICE_RUNNING) && state.Live() ? ERROR_SUCCESS : StartFailure(state.status);
}

uint32_t StopService(const char* serviceName) {
  std::unique_ptr<ServiceWatch> watch;
  uint32_t error = ServiceWatch::Open(serviceName, &watch);
  if (error != ERROR_SUCCESS) return error;
  ServiceState state = watch->Read();
  if (!state.Live()) return ERROR_SERVICE_NOT_ACTIVE;
  if (!state.Stopping()) {
    SERVICE_STATUS reported;
    if (!ControlService(watch->Service(), SERVICE_CONTROL_STOP, &reported)) return GetLastError();
  }
  return watch->WaitUntil(&ProcessGone, &state) ? ERROR_SUCCESS : ERROR_SERVICE_REQUEST_TIMEOUT;
}

}  // namespace

SRVCTL_API uint32_t SCStartService(void* manager, const char* serviceName, uint32_t reserved1, uint32_t reserved2,
                                   uint32_t reserved3, uint32_t reserved4) {
  uint32_t error = CheckArguments(manager, serviceName, {reserved1, reserved2, reserved3, reserved4});
  return error != ERROR_SUCCESS ? error : StartService(serviceName);
}

SRVCTL_API uint32_t SCStopService(void* manager, const char* serviceName, uint32_t reserved1, uint32_t reserved2,
                                  uint32_t reserved3, uint32_t reserved4, uint32_t reserved5) {
  uint32_t error = CheckArguments(manager, serviceName, {reserved1, reserved2, reserved3, reserved4, reserved5});
  return error != ERROR_SUCCESS ? error : StopService(serviceName);
}
