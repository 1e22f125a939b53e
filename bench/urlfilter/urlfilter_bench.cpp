// Sustained ratings per second from the local proxy's pipe through the callback to the last
// command it sends, beside bare one-way sends to the command pipe in the same run. A recording
// command pipe takes the commands; each batch counts once all its commands have arrived.
#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>
#include <string>

#include "HVBotAlertAgent.h"
#include "HvProxy.h"
#include "KAVOcl_Common.h"
#include "command_pipe_stand_in.h"
#include "platform/error.h"
#include "platform/event.h"
#include "platform/pipe.h"
#include "platform/text.h"
#include "test_env.h"

namespace {

constexpr int kBatch = 100;

// Like the proxy, a sender whose connection finds the listener's queue full tries again.
bool SendRating(const HVPX_NOTIFY_MESSAGE& message) {
  std::unique_ptr<platform::PipeConnection> pipe;
  do {
    pipe = platform::PipeConnection::Connect(kHvpxNotifyPipe);
  } while (!pipe && platform::GetLastError() == platform::ERROR_PIPE_BUSY);
  size_t written = 0;
  return pipe && pipe->Write(&message, sizeof(message), &written) && written == sizeof(message);
}

// range(0): the rating (66 sends one command, 40 two and raises the alert).
void BM_RatingToLastCommand(benchmark::State& state) {
  velmora::test::ScopedTestEnvironment env;
  velmora::test::CommandPipeStandIn commands;
  RMCallbackBlock block{};
  g_pRMCallbackBlock = &block;
  g_hAlertMeEvent = platform::Event::Create(true, false);
  g_UrlFilterConfig.CredScrThreshold = kHvpxDefaultCredScrThreshold;
  if (HvpxSetNotifyEx(&RmURLFilterNotify) != 0) state.SkipWithError("the proxy's listener did not start");
  HVPX_NOTIFY_MESSAGE message;
  std::memset(&message, 0, sizeof(message));
  message.Type = 1;
  message.Protocol = kHvpxProtocolHttp;
  platform::CopyBounded(message.Notify.URL, 650, u"http://bench.example/path?q=1");
  message.Notify.Score = static_cast<uint32_t>(state.range(0));
  const size_t perRating = message.Notify.Score <= kHvpxDefaultCredScrThreshold ? 2 : 1;
  size_t expected = 0;
  for (auto _ : state) {
    for (int i = 0; i < kBatch; ++i) {
      if (!SendRating(message)) state.SkipWithError("a rating could not be sent");
    }
    expected += kBatch * perRating;
    if (!commands.WaitForRequests(expected)) state.SkipWithError("commands went missing");
  }
  HvpxResetSpecificNotifyEx(&RmURLFilterNotify);
  g_hAlertMeEvent.reset();
  g_pRMCallbackBlock = nullptr;
  state.SetItemsProcessed(state.iterations() * kBatch);
}
BENCHMARK(BM_RatingToLastCommand)->Arg(66)->Arg(40)->UseRealTime();

void BM_OneWaySend(benchmark::State& state) {
  velmora::test::ScopedTestEnvironment env;
  velmora::test::CommandPipeStandIn commands;
  CCmdProtocol request;
  request.Add(u"LOG_REMOVE_NONSCORED_URL").Add(u"http://bench.example/path?q=1");
  size_t expected = 0;
  for (auto _ : state) {
    for (int i = 0; i < kBatch; ++i) KAVOClient().Send(request.GetText());
    expected += kBatch;
    if (!commands.WaitForRequests(expected)) state.SkipWithError("commands went missing");
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
}
BENCHMARK(BM_OneWaySend)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
