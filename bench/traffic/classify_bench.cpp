// Frames per second through the classifier on a realistic mix, as live capture runs it (no
// trace) and as capture-file analysis runs it (a trace line per frame).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "Packetdispatcher.h"
#include "ParsePacketResult.h"
#include "TraceFile.h"
#include "dhcpl_DhcpListen.h"
#include "platform/clock.h"
#include "traffic_mix.h"

namespace {

void Classify(benchmark::State& state, CTraceFile* trace) {
  RegisterPermanentRules(g_PacketDispatcher);
  InitIrcCommandSet();
  const auto mix = traffic_bench::MakeTrafficMix(4096);
  uint8_t buffer[kLiveFrameBufferSize] = {};
  size_t next = 0;
  for (auto _ : state) {
    const auto& m = mix[next];
    std::copy(m.frame.begin(), m.frame.end(), buffer);
    ClassifyFrame(buffer, static_cast<int32_t>(m.frame.size()), m.iIO, trace);
    next = (next + 1) % mix.size();
    // An interval's findings are emptied when a report is accepted.
    if (next == 0) g_ParsePacketResult.Reset();
  }
  state.counters["frames/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

void BM_ClassifyFrameLive(benchmark::State& state) { Classify(state, nullptr); }

void BM_ClassifyFrameWithTraceFile(benchmark::State& state) {
  const char* folder = std::getenv("TMPDIR");
  const std::string path = std::string(folder ? folder : "/tmp") + "/velmora-classify-bench.csv";
  CTraceFile trace;
  if (!trace.Create(path)) {
    state.SkipWithError("cannot create the trace file");
    return;
  }
  Classify(state, &trace);
  trace.Close();
  std::remove(path.c_str());
}

// Live capture as the monitor thread runs it: one driver batch of 139 records (direction, then
// 1464 frame bytes) at a time, every frame classified as 1462 bytes long, with the given number
// of IRC conversations learned beforehand (their rules follow the three permanent ones).
void BM_DriverBatch(benchmark::State& state) {
  constexpr size_t kRecords = 139;
  constexpr size_t kRecordSize = 4 + kLiveFrameBufferSize;
  CPacketDispatcher& rules = g_PacketDispatcher;
  rules.RemoveExpired();
  RegisterPermanentRules(rules);
  for (int64_t i = 0; i < state.range(0); ++i) {
    rules.Register({0, 6667, static_cast<uint16_t>(1024 + i), BotCommand, platform::TimeNow() + 3600});
  }
  InitIrcCommandSet();
  const auto mix = traffic_bench::MakeTrafficMix(kRecords * 8);
  std::vector<uint8_t> batches(mix.size() * kRecordSize, 0);
  for (size_t i = 0; i < mix.size(); ++i) {
    uint8_t* record = &batches[i * kRecordSize];
    const auto iIO = static_cast<uint32_t>(mix[i].iIO);
    std::memcpy(record, &iIO, 4);
    std::copy_n(mix[i].frame.begin(), std::min(mix[i].frame.size(), kLiveFrameBufferSize), record + 4);
  }
  std::vector<uint8_t> batch(kRecords * kRecordSize);
  size_t next = 0;
  for (auto _ : state) {
    // The driver's buffer is filled anew for every read.
    std::memcpy(batch.data(), &batches[next * kRecords * kRecordSize], batch.size());
    for (size_t r = 0; r < kRecords; ++r) {
      uint8_t* record = &batch[r * kRecordSize];
      int32_t iIO;
      std::memcpy(&iIO, record, 4);
      ClassifyFrame(std::span<uint8_t>(record + 4, kLiveFrameBufferSize), kLiveFrameLength, iIO, nullptr);
    }
    next = (next + 1) % 8;
    if (next == 0) g_ParsePacketResult.Reset();
  }
  state.counters["frames/s"] =
      benchmark::Counter(static_cast<double>(state.iterations() * kRecords), benchmark::Counter::kIsRate);
  state.SetLabel(std::to_string(state.range(0)) + " learned rules");
}

BENCHMARK(BM_ClassifyFrameLive);
BENCHMARK(BM_ClassifyFrameWithTraceFile);
BENCHMARK(BM_DriverBatch)->Arg(3)->Arg(10000);

}  // namespace

BENCHMARK_MAIN();
