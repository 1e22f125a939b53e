// Command round trips per second through the service's own command threads: request, pipe,
// queue, handler and reply, for a settings get and for a page of an event log of 10,000 rows.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "AgentConfig.h"
#include "HVBotAlertAgent.h"
#include "KAVOcl_Common.h"
#include "RMCallbackBlock.h"
#include "SQLite.h"
#include "kavo_FetchCmd.h"
#include "kavo_ProcessCmd.h"
#include "platform/pipe.h"
#include "platform/text.h"
#include "test_env.h"

namespace {

// Also the total that every log page reply must report.
constexpr int kLogRows = 10000;

// All 10,000 inserts are sent as one statement string inside BEGIN and COMMIT, so they are
// committed as a single transaction.
void SeedEventLog() {
  SQLite::Database database;
  database.Open();
  database.Exec(kCreateEventLogTable);
  database.Exec(kCreateNonScoredLogTable);
  database.Exec(kCreateLocalTimeStampTrigger);
  database.Exec(kCreateDetectionIndex);
  std::u16string insert = u"BEGIN;";
  for (int i = 1; i <= kLogRows; ++i) {
    insert += platform::Utf8ToUtf16("INSERT INTO EventLog VALUES(NULL,0,1,1,'http://site" + std::to_string(i) +
                                    ".example/path');");
  }
  insert += u"COMMIT;";
  database.Exec(insert);
}

// The fetch thread and the four processing threads on this process's own events, in a folder
// of their own.
class CommandService {
 public:
  CommandService() {
    // The service's files are made in its own folder; if chdir fails nothing is started.
    if (::chdir(m_env.Root().c_str()) != 0) return;
    InitConfig(m_env.Root());
    SeedEventLog();
    g_pRMCallbackBlock = &m_block;
    // The events are created before the threads that use them start.
    g_hSvcStopEvent = platform::Event::Create(true, false);
    g_hFetchCommandThreadReady = platform::Event::Create(true, false);
    for (auto& queueEvent : g_hQueueEvents) queueEvent = platform::Event::Create(true, false);
    m_threads.emplace_back([] { FetchCmdThread(); });
    for (int index = 0; index < kCommandQueueCount; ++index) m_threads.emplace_back([index] { ProcessCmdThread(index); });
    // Waits until the fetch thread is ready, so the first timed command does not race its
    // start-up.
    platform::WaitForOne(*g_hFetchCommandThreadReady, platform::INFINITE);
  }
  // The stop event is set and every thread joined before the queues and events are released, so no
  // thread is left using them.
  ~CommandService() {
    g_hSvcStopEvent->Set();
    for (std::thread& thread : m_threads) thread.join();
    for (auto& queue : g_CommandQueues) queue.clear();
    for (auto& queueEvent : g_hQueueEvents) queueEvent.reset();
    g_hFetchCommandThreadReady.reset();
    g_hSvcStopEvent.reset();
    g_pRMCallbackBlock = nullptr;
  }

 private:
  velmora::test::ScopedTestEnvironment m_env;
  RMCallbackBlock m_block{};
  std::vector<std::thread> m_threads;
};

// One service shared by all threads of a run.
std::unique_ptr<CommandService> g_service;

void StartService(const benchmark::State& state) {
  // Only thread 0 builds the service, so a four-thread run shares one service.
  if (state.thread_index() == 0) g_service = std::make_unique<CommandService>();
}
void StopService(const benchmark::State& state) {
  if (state.thread_index() == 0) g_service.reset();
}

// Each iteration is one full round trip; a nonzero result marks the run as failed.
void BM_SettingGetRoundTrip(benchmark::State& state) {
  uint32_t value = 0;
  for (auto _ : state) {
    if (QueryValue(u"SETTING_GET_ALERTME", value) != 0) state.SkipWithError("no reply");
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SettingGetRoundTrip)->Setup(StartService)->Teardown(StopService)->UseRealTime();
// Four client threads send commands concurrently to the same service.
BENCHMARK(BM_SettingGetRoundTrip)->Setup(StartService)->Teardown(StopService)->UseRealTime()->Threads(4);

void BM_LogPageRoundTrip(benchmark::State& state) {
  uint32_t total = 0;
  std::vector<LogRecord> records;
  for (auto _ : state) {
    records.clear();
    // Page 1 of 10 rows; the total must equal the seeded row count, which also checks that the
    // seeding took effect.
    if (GetPerPageRecords(1, 10, total, records) != 0 || total != kLogRows) state.SkipWithError("wrong reply");
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LogPageRoundTrip)->Setup(StartService)->Teardown(StopService)->UseRealTime();
BENCHMARK(BM_LogPageRoundTrip)->Setup(StartService)->Teardown(StopService)->UseRealTime()->Threads(4);

}  // namespace

BENCHMARK_MAIN();
