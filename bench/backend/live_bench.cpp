// The live path: driver batches of 139 records through the classifier, in process and through
// the driver stand-in's device; and reports built and posted to the reference backend.
// Everything runs in a runtime folder of its own under $TMPDIR; the backend listens on 127.0.0.1.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "AgentConfig.h"
#include "NetworkMonitor.h"
#include "Packetdispatcher.h"
#include "ParsePacketResult.h"
#include "SendToBackend.h"
#include "dhcpl_DhcpListen.h"
#include "kavo_RegData.h"
#include "platform/clock.h"
#include "platform/object_namespace.h"
#include "platform/process.h"
#include "traffic_mix.h"

namespace {

std::string ReadAll(const std::string& path) {
  std::ifstream in(path);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// A private runtime folder and program folder, and the programs started in them.
class Workspace {
 public:
  Workspace() {
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp ? tmp : "/tmp") + "/velmora-live-bench.XXXXXX";
    // mkdtemp replaces the trailing XXXXXX of the pattern in place and creates that folder, so
    // each Workspace gets a fresh root of its own.
    m_root = ::mkdtemp(pattern.data());
    ::setenv("VELMORA_RUNTIME_DIR", (m_root + "/rt").c_str(), 1);
    ::setenv("VELMORA_REGISTRY", (m_root + "/registry.reg").c_str(), 1);
    ::setenv("VELMORA_SESSION", "bench", 1);
    // InitConfig is given the program folder with a trailing slash; Config.ini is later written
    // into its Config subfolder.
    std::filesystem::create_directories(m_root + "/app/Config");
    InitConfig(m_root + "/app/");
  }
  // Each started program is sent SIGTERM and reaped before the folder is removed, so none is still
  // writing into it while it is deleted.
  ~Workspace() {
    for (pid_t pid : m_started) {
      ::kill(pid, SIGTERM);
      ::waitpid(pid, nullptr, 0);
    }
    std::filesystem::remove_all(m_root);
  }
  const std::string& Root() const { return m_root; }
  // The program path is quoted and the arguments are appended as they are, so callers quote any
  // path inside them themselves. Only a positive pid is recorded, so a failed launch leaves
  // nothing for the destructor to kill.
  pid_t Start(const std::string& program, const std::string& arguments) {
    pid_t pid = -1;
    platform::LaunchProcess(program, "\"" + program + "\" " + arguments, platform::LaunchOptions{}, &pid);
    if (pid > 0) m_started.push_back(pid);
    return pid;
  }
  template <typename Condition>
  static bool Await(Condition condition) {
    // Up to 1000 checks with platform::Sleep(10) between them; true as soon as one check passes,
    // false if none does.
    for (int i = 0; i < 1000; ++i) {
      if (condition()) return true;
      platform::Sleep(10);
    }
    return false;
  }

 private:
  std::string m_root;
  std::vector<pid_t> m_started;
};

// The dispatcher's permanent rules and the IRC command set are installed before any frame is
// classified. 139 x 64 frames make exactly 64 full batches, so the batch loop below never indexes
// past the mix.
std::vector<traffic_bench::MixedFrame> PreparedMix() {
  RegisterPermanentRules(g_PacketDispatcher);
  InitIrcCommandSet();
  return traffic_bench::MakeTrafficMix(139 * 64);
}

void BM_DriverBatchToClassifier(benchmark::State& state) {
  const auto mix = PreparedMix();
  // Whole batches as the driver answers them, each 4 + 139 x 1468 bytes.
  std::vector<std::vector<uint8_t>> batches;
  for (size_t first = 0; first < mix.size(); first += kMaxBatchRecords) {
    // Each batch is zero-filled, so a frame shorter than kCapturedFrameBytes leaves zeros in the
    // rest of its record.
    std::vector<uint8_t> batch(kBatchCountBytes + kMaxBatchRecords * sizeof(CaptureRecord), 0);
    const int32_t count = kMaxBatchRecords;
    std::memcpy(batch.data(), &count, sizeof count);
    for (int32_t i = 0; i < count; ++i) {
      const auto& m = mix[first + static_cast<size_t>(i)];
      uint8_t* record = batch.data() + kBatchCountBytes + static_cast<size_t>(i) * sizeof(CaptureRecord);
      // A record holds the 4-byte direction first and then the frame, which is cut to
      // kCapturedFrameBytes.
      std::memcpy(record, &m.iIO, sizeof m.iIO);
      std::memcpy(record + 4, m.frame.data(), std::min(m.frame.size(), kCapturedFrameBytes));
    }
    batches.push_back(std::move(batch));
  }
  // All batches have the same size, so one work buffer fits any of them.
  std::vector<uint8_t> work(batches[0].size());
  size_t next = 0;
  for (auto _ : state) {
    // The classifier may change a frame in place, as it does in the driver's buffer.
    std::memcpy(work.data(), batches[next].data(), work.size());
    benchmark::DoNotOptimize(ClassifyDriverBatch(work));
    // After all 64 batches the interval's findings are emptied, so they do not keep growing over a
    // long run.
    if (++next == batches.size()) {
      next = 0;
      g_ParsePacketResult.Reset();
    }
  }
  state.counters["frames/s"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * kMaxBatchRecords, benchmark::Counter::kIsRate);
}

// The same mix is written as a capture file that HVPassthru replays in a loop; each iteration is
// one driver read of a batch.
void BM_DeviceReadToClassifier(benchmark::State& state) {
  Workspace workspace;
  const auto mix = PreparedMix();
  const std::string capture = workspace.Root() + "/mix.pcap";
  traffic_test::Bytes file = traffic_test::PcapHeader();
  for (const auto& m : mix) traffic_test::AppendRecord(file, m.frame, static_cast<uint32_t>(m.frame.size()));
  traffic_test::WriteBytes(capture, file);
  workspace.Start(VELMORA_DIST_DIR "/HVPassthru", "--replay \"" + capture + "\" --loop");
  // The device node appears only once HVPassthru is serving it, so reading earlier would find no
  // device.
  if (!Workspace::Await([] { return std::filesystem::exists(platform::DevicePath("HVPassthru")); })) {
    state.SkipWithError("HVPassthru did not start");
    return;
  }
  size_t polls = 0;
  for (auto _ : state) {
    ReadDriverPackets();
    // Resets every 64 polls, matching the 64 batches the replayed mix makes.
    if (++polls % 64 == 0) g_ParsePacketResult.Reset();
  }
  CloseDriver();
  // The rate counts a full batch for every read.
  state.counters["frames/s"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * kMaxBatchRecords, benchmark::Counter::kIsRate);
}

// An interval's typical findings: an IRC server, two bot commands, ten DNS names, mail.
void RecordInterval() {
  g_ParsePacketResult.AddIrc(0x0A010203, 6667);
  g_ParsePacketResult.AddBotCmd(".ddos.syn 198.51.100.9 80", 0x0302010A);
  g_ParsePacketResult.AddBotCmd(".scan.start 445", 0x0302010A);
  for (int i = 0; i < 10; ++i) g_ParsePacketResult.AddDNSQuery("host" + std::to_string(i) + ".example.com");
  g_ParsePacketResult.AddSmtpHello();
}

void BM_ReportBuildAndPost(benchmark::State& state) {
  Workspace workspace;
  const std::string portFile = workspace.Root() + "/port";
  workspace.Start(VELMORA_DIST_DIR "/velmora-backend",
                  "--data \"" + workspace.Root() + "/reports.jsonl\" --port-file \"" + portFile + "\"");
  // ReadAll yields an empty string while the port file is missing, so this waits until the backend
  // has written its port.
  if (!Workspace::Await([&] { return !ReadAll(portFile).empty(); })) {
    state.SkipWithError("velmora-backend did not start");
    return;
  }
  // The temporary stream is flushed and closed at the end of this statement, before LoadConfig
  // reads the file.
  std::ofstream(workspace.Root() + "/app/Config/Config.ini")
      << "[Operation]\nGUID=bench\n[Backend Server]\nServer=127.0.0.1\nPort=" << std::stoi(ReadAll(portFile))
      << "\nCAFile=" << workspace.Root() << "/velmora-backend-cert.pem\n";
  LoadConfig();
  std::string received;
  CurlHandle handle;
  // One handle is reused for every post, and replies go into received.
  CreateCurlHandle(handle, true, received);
  LastSendTime = platform::TimeNow();
  for (auto _ : state) {
    RecordInterval();
    // Each iteration adds one interval's findings and posts them; any status other than 200 ends
    // the run with an error.
    if (DoSend(handle.get()) != 200) {
      state.SkipWithError("the backend did not accept the report");
      break;
    }
  }
  state.counters["reports/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

BENCHMARK(BM_DriverBatchToClassifier);
// Real time is reported because the work waits on another process.
BENCHMARK(BM_DeviceReadToClassifier)->UseRealTime();
BENCHMARK(BM_ReportBuildAndPost)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
