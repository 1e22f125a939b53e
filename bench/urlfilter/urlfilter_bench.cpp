// Sustained ratings per second from the local proxy's pipe through a running Corvane's callback
// to the last event-log statement its command service has handled, beside bare one-way sends to
// "KAVONamePipe" in the same run. Each batch counts once a reply from the event-log thread, which
// handles commands in arrival order, shows that every command of the batch has run.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <string>

#include "HvProxy.h"
#include "KAVOcl_Common.h"
#include "RMCallbackBlock.h"
#include "kavo_RegData.h"
#include "platform/error.h"
#include "platform/object_namespace.h"
#include "platform/pipe.h"
#include "platform/text.h"
#include "registry_values.h"
#include "test_env.h"

namespace {

constexpr int kBatch = 1000;

// A Corvane of a fresh installation with the proxy component installed, until the end of a run.
class RunningService {
 public:
  RunningService() {
    std::string install = m_env.MakeInstallation();
    velmora::test::PutProductKey(kProductKeyPath);
    velmora::test::PutDword(kProductKeyPath, u"InstQuor", 1);
    m_pid = velmora::test::LaunchProgram(install + "Corvane", "-console");
    m_ready = velmora::test::WaitUntil([] {
      return platform::WaitNamedPipe("KAVONamePipe", 0) && platform::WaitNamedPipe(kHvpxNotifyPipe, 0);
    });
  }
  ~RunningService() {
    if (m_block >= 0) ::close(m_block);
    if (m_pid <= 0) return;
    ::kill(m_pid, SIGTERM);
    ::waitpid(m_pid, nullptr, 0);
  }
  bool Ready() const { return m_ready; }

  // The status block's count of rated addresses, read as the tray reads it.
  uint32_t WebQueryCount() {
    if (m_block < 0) m_block = ::open(platform::NamedObjectPath(kRMCallbackBlockName).c_str(), O_RDONLY | O_CLOEXEC);
    uint32_t count = 0;
    ::pread(m_block, &count, sizeof(count), offsetof(RMCallbackBlock, WebQueryCount));
    return count;
  }

 private:
  velmora::test::ScopedTestEnvironment m_env;
  pid_t m_pid = -1;
  bool m_ready = false;
  int m_block = -1;
};

// Like the proxy, a sender whose connection finds the listener's queue full tries again.
bool SendRating(const HVPX_NOTIFY_MESSAGE& message) {
  std::unique_ptr<platform::PipeConnection> pipe;
  do {
    pipe = platform::PipeConnection::Connect(kHvpxNotifyPipe);
  } while (!pipe && platform::GetLastError() == platform::ERROR_PIPE_BUSY);
  size_t written = 0;
  return pipe && pipe->Write(&message, sizeof(message), &written) && written == sizeof(message);
}

// A reply from the event-log thread: every command sent before it has been handled.
bool EventLogCaughtUp() {
  uint32_t count = 0;
  return GetInfectedCount(count) == 0;
}

// range(0): the rating (66 is safe and sends one command, 40 is dangerous and sends two).
void BM_RatingToLastStatement(benchmark::State& state) {
  RunningService service;
  if (!service.Ready()) state.SkipWithError("the service did not start");
  HVPX_NOTIFY_MESSAGE message;
  std::memset(&message, 0, sizeof(message));
  message.Type = 1;
  message.Protocol = kHvpxProtocolHttp;
  platform::CopyBounded(message.Notify.URL, 650, u"http://bench.example/path?q=1");
  message.Notify.Score = static_cast<uint32_t>(state.range(0));
  uint32_t rated = service.WebQueryCount();
  for (auto _ : state) {
    for (int i = 0; i < kBatch; ++i) {
      if (!SendRating(message)) state.SkipWithError("a rating could not be sent");
    }
    // The callback counts a rating before its last command, so the sync may overtake at most
    // that one command of the batch.
    rated += kBatch;
    if (!velmora::test::WaitUntil([&] { return service.WebQueryCount() == rated; }, 30000)) {
      state.SkipWithError("ratings went missing");
    }
    if (!EventLogCaughtUp()) state.SkipWithError("the event-log thread did not answer");
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
}
BENCHMARK(BM_RatingToLastStatement)->Arg(66)->Arg(40)->UseRealTime();

void BM_OneWaySend(benchmark::State& state) {
  RunningService service;
  if (!service.Ready()) state.SkipWithError("the service did not start");
  CCmdProtocol request;
  request.Add(u"LOG_REMOVE_NONSCORED_URL").Add(u"http://bench.example/path?q=1");
  for (auto _ : state) {
    for (int i = 0; i < kBatch; ++i) {
      if (KAVOClient().Send(request.GetText()) != 0) state.SkipWithError("a send failed");
    }
    if (!EventLogCaughtUp()) state.SkipWithError("the event-log thread did not answer");
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
}
BENCHMARK(BM_OneWaySend)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
