// The service Corvane runs, except that its report of the running state fails, as it does when
// the status cannot be written. Prints each state it was asked to report, one per line, and
// exits 0 once the dispatcher returns.
#include <cstdio>

#include "AgentService.h"
#include "platform/error.h"
#include "platform/service_manager.h"

namespace {

bool FailRunningReport(platform::SERVICE_STATUS_HANDLE handle, const platform::SERVICE_STATUS* status) {
  std::printf("%u\n", status->dwCurrentState);
  std::fflush(stdout);
  if (status->dwCurrentState != platform::SERVICE_RUNNING) return platform::SetServiceStatus(handle, status);
  platform::SetLastError(platform::ERROR_ACCESS_DENIED);
  return false;
}

}  // namespace

int main() {
  SetStatusReportCall(&FailRunningReport);
  const platform::SERVICE_TABLE_ENTRYW table[] = {{kServiceName, &ServiceMain}, {nullptr, nullptr}};
  return platform::StartServiceCtrlDispatcherW(table) ? 0 : 1;
}
