// How long a reload's service calls take on the proxy's service: a stop returns once the process
// has ended and a start once the new one reports running, both woken by the status file and the
// process's end rather than by polling, so a cycle costs about one process start.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <string>

#include "SrvCtl.h"
#include "platform/service_manager.h"
#include "platform/text.h"

namespace {

using namespace platform;

constexpr char kService[] = "hvproxy";

// A private service table and runtime folder with the proxy's service registered.
bool RegisterProxy(const char* switches) {
  static const bool environment = [] {
    char pattern[] = "/tmp/velmora-bench-XXXXXX";
    std::string root = ::mkdtemp(pattern);
    ::setenv("VELMORA_RUNTIME_DIR", (root + "/rt").c_str(), 1);
    ::setenv("VELMORA_REGISTRY", (root + "/registry.reg").c_str(), 1);
    ::setenv("VELMORA_SESSION", "bench", 1);
    return true;
  }();
  ScHandle manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
  if (ScHandle old = OpenServiceW(manager, u"hvproxy", SERVICE_ALL_ACCESS)) DeleteService(old);
  std::string imagePath = std::string("\"") + VELMORA_DIST_DIR + "/hvproxy\" " + switches;
  return environment && CreateServiceW(manager, u"hvproxy", nullptr, SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS,
                                       SERVICE_AUTO_START, SERVICE_ERROR_NORMAL, Utf8ToUtf16(imagePath).c_str())
                                .Valid();
}

void BM_StopThenStart(benchmark::State& state) {
  if (!RegisterProxy("") || SCStartService(nullptr, kService, 0, 0, 0, 0) != 0) {
    state.SkipWithError("the proxy's service does not start");
    return;
  }
  for (auto _ : state) {
    if (SCStopService(nullptr, kService, 0, 0, 0, 0, 0) != 0 || SCStartService(nullptr, kService, 0, 0, 0, 0) != 0) {
      state.SkipWithError("a call failed");
      break;
    }
  }
  SCStopService(nullptr, kService, 0, 0, 0, 0, 0);
}
BENCHMARK(BM_StopThenStart)->Unit(benchmark::kMillisecond)->UseRealTime();

// A stop that the service takes 200 ms over: the call should return right after, not on a
// polling interval.
void BM_SlowStop(benchmark::State& state) {
  if (!RegisterProxy("--stop-delay 200")) {
    state.SkipWithError("cannot register the service");
    return;
  }
  for (auto _ : state) {
    state.PauseTiming();
    bool started = SCStartService(nullptr, kService, 0, 0, 0, 0) == 0;
    state.ResumeTiming();
    if (!started || SCStopService(nullptr, kService, 0, 0, 0, 0, 0) != 0) {
      state.SkipWithError("a call failed");
      break;
    }
  }
}
BENCHMARK(BM_SlowStop)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
