// HVPassthru: the pass-through packet driver's stand-in. It serves the device RT/device/HVPassthru
// with batches of frames in the driver's layout, captured live with libpcap or replayed from a
// capture file.
//
//   HVPassthru --interface IF          capture on IF
//   HVPassthru --replay FILE [--loop]  serve FILE's frames once (or over and over)
//
// It runs in the foreground until SIGINT or SIGTERM, or as the service "HVPassthru" when the
// service manager starts it.
#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <pcap/pcap.h>
#include <poll.h>
#include <signal.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "CaptureRecord.h"
#include "platform/error.h"
#include "platform/event.h"
#include "platform/object_namespace.h"
#include "platform/pipe.h"
#include "platform/service_manager.h"
#include "platform/text.h"

namespace {

// Each answer copies every CaptureRecord's bytes unchanged after little-endian framing words, so
// its multi-byte fields come out little-endian only on a little-endian host.
static_assert(std::endian::native == std::endian::little, "records are copied out as they lie in memory");

constexpr char16_t kServiceName[] = u"HVPassthru";
// Frames the live capture keeps between polls (about 6 MB); beyond that the oldest go.
constexpr size_t kQueueFrames = 4096;
// A request's input is the caller's handle value; anything much longer is no request of ours.
constexpr uint32_t kMaxRequestInput = 4096;
// This is the error word answered for any control code other than the read-packets code. The
// request is still consumed and the client is kept.
constexpr uint32_t kErrorInvalidFunction = 1;

using HardwareAddress = std::array<uint8_t, 6>;

// This deleter makes every early return in Open and Reopen close the libpcap handle.
struct PcapClose {
  void operator()(pcap_t* handle) const { pcap_close(handle); }
};
using PcapHandle = std::unique_ptr<pcap_t, PcapClose>;

// The record is value-initialised, so a frame shorter than kCapturedFrameBytes is padded with
// zeros and a longer one is cut. Every field other than iIO and frame stays zero.
CaptureRecord MakeRecord(const uint8_t* frame, size_t length, int32_t iIO) {
  CaptureRecord record{};
  record.iIO = iIO;
  std::memcpy(record.frame, frame, std::min(length, kCapturedFrameBytes));
  return record;
}

// These are bytes 6 to 11 of the Ethernet header. Both callers first drop frames shorter than the
// 14-byte header, so the read stays inside the frame.
HardwareAddress SourceAddress(const uint8_t* frame) {
  HardwareAddress address;
  std::memcpy(address.data(), frame + 6, address.size());
  return address;
}

// Where the frames come from.
class FrameSource {
 public:
  virtual ~FrameSource() = default;
  // Fills records from the front and answers how many it filled.
  virtual size_t Take(std::span<CaptureRecord> records) = 0;
  // Stop ends background work before the source goes away. The default does nothing, which fits
  // Replay because it only reads when Take asks.
  virtual void Stop() {}
};

// Live capture: a thread moves frames from libpcap into a bounded queue that the polls empty.
class LiveCapture : public FrameSource {
 public:
  // Every failure answers null and leaves a message in error. On success the capture thread is
  // already running.
  static std::unique_ptr<LiveCapture> Open(const std::string& interfaceName, std::string& error) {
    // The name is checked first, so an unknown interface gets a plain message rather than a
    // libpcap one.
    if (if_nametoindex(interfaceName.c_str()) == 0) {
      error = "no network interface is named " + interfaceName;
      return nullptr;
    }
    char message[PCAP_ERRBUF_SIZE] = {};
    PcapHandle handle(pcap_create(interfaceName.c_str(), message));
    if (!handle) {
      error = message;
      return nullptr;
    }
    // Frames longer than one record's frame arrive already cut to that size.
    pcap_set_snaplen(handle.get(), static_cast<int>(kCapturedFrameBytes));
    // Promiscuous mode is off, so only frames the interface itself accepts are seen.
    pcap_set_promisc(handle.get(), 0);
    // Immediate mode hands frames over as they arrive instead of holding them until a buffer
    // fills.
    pcap_set_immediate_mode(handle.get(), 1);
    // Positive statuses from pcap_activate are warnings and are accepted; only negative ones fail.
    int status = pcap_activate(handle.get());
    if (status < 0) {
      error = "cannot capture on " + interfaceName + ": " + pcap_geterr(handle.get());
      return nullptr;
    }
    // SourceAddress and the records assume an Ethernet header, so any other link type is refused.
    if (pcap_datalink(handle.get()) != DLT_EN10MB) {
      error = interfaceName + " does not carry Ethernet frames";
      return nullptr;
    }
    // The handle is non-blocking, so pcap_dispatch returns once the buffered frames are handled
    // and Capture can check m_stop again.
    if (pcap_setnonblock(handle.get(), 1, message) != 0) {
      error = message;
      return nullptr;
    }
    std::unique_ptr<LiveCapture> capture(new LiveCapture(std::move(handle)));
    // The thread holds a raw pointer to the object. The destructor's Stop joins the thread before
    // any member is destroyed.
    capture->m_thread = std::thread([raw = capture.get()] { raw->Capture(); });
    return capture;
  }

  ~LiveCapture() override { Stop(); }

  // Stop can wait up to one 100 ms poll plus one dispatch. A second call finds the thread no
  // longer joinable and returns at once.
  void Stop() override {
    m_stop = true;
    if (m_thread.joinable()) m_thread.join();
  }

  // Take hands out the oldest frames first. Frames that don't fit stay queued for the next poll.
  size_t Take(std::span<CaptureRecord> records) override {
    std::lock_guard<std::mutex> lock(m_lock);
    size_t count = std::min(records.size(), m_queue.size());
    std::copy_n(m_queue.begin(), count, records.begin());
    m_queue.erase(m_queue.begin(), m_queue.begin() + static_cast<std::ptrdiff_t>(count));
    return count;
  }

  // This counts only frames pushed out of a full queue, not the short frames that OnFrame skips.
  uint64_t Dropped() const {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_dropped;
  }

 private:
  // The address set is read once here, so interfaces added later never count as local.
  explicit LiveCapture(PcapHandle handle) : m_handle(std::move(handle)), m_local(LocalAddresses()) {}

  // The hardware addresses of every interface of this computer (the loopback's is all zero).
  static std::set<HardwareAddress> LocalAddresses() {
    std::set<HardwareAddress> addresses;
    ifaddrs* list = nullptr;
    // When the list can't be read, the set stays empty and every frame counts as received.
    if (getifaddrs(&list) != 0) return addresses;
    for (ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
      if (entry->ifa_addr == nullptr || entry->ifa_addr->sa_family != AF_PACKET) continue;
      const auto* link = reinterpret_cast<const sockaddr_ll*>(entry->ifa_addr);
      // Only six-byte link addresses can match an Ethernet source address.
      if (link->sll_halen != 6) continue;
      HardwareAddress address;
      std::memcpy(address.data(), link->sll_addr, address.size());
      addresses.insert(address);
    }
    freeifaddrs(list);
    return addresses;
  }

  // OnFrame runs on the capture thread inside pcap_dispatch. user is the LiveCapture that Capture
  // passes there.
  static void OnFrame(u_char* user, const pcap_pkthdr* header, const u_char* bytes) {
    auto* self = reinterpret_cast<LiveCapture*>(user);
    // A frame shorter than an Ethernet header has no source address to read, so it is dropped
    // without being counted.
    if (header->caplen < 14) return;
    // iIO is 1 for a frame sent from one of this computer's addresses and 0 for any other frame.
    int32_t iIO = self->m_local.contains(SourceAddress(bytes)) ? 1 : 0;
    // The record is built before the lock is taken, so the lock covers only the queue change.
    CaptureRecord record = MakeRecord(bytes, header->caplen, iIO);
    std::lock_guard<std::mutex> lock(self->m_lock);
    // At kQueueFrames the oldest frame makes room. With 4096 frames queued, a new frame pops the
    // first one and m_dropped rises by one.
    if (self->m_queue.size() == kQueueFrames) {
      self->m_queue.pop_front();
      ++self->m_dropped;
    }
    self->m_queue.push_back(record);
  }

  void Capture() {
    // The selectable descriptor lets the thread sleep in poll instead of spinning on the
    // non-blocking handle.
    pollfd entry{pcap_get_selectable_fd(m_handle.get()), POLLIN, 0};
    while (!m_stop) {
      // The 100 ms timeout bounds how long Stop waits. An interrupted poll simply goes on to the
      // dispatch.
      if (poll(&entry, 1, 100) < 0 && errno != EINTR) break;
      // A count of -1 handles every frame already buffered. An error ends the thread, after which
      // Take only drains what is already queued.
      if (pcap_dispatch(m_handle.get(), -1, &OnFrame, reinterpret_cast<u_char*>(this)) < 0) {
        std::fprintf(stderr, "HVPassthru: capture failed: %s\n", pcap_geterr(m_handle.get()));
        break;
      }
    }
  }

  PcapHandle m_handle;
  // m_local is filled before the thread starts and never changes, so OnFrame reads it without the
  // lock.
  const std::set<HardwareAddress> m_local;
  // The mutex is mutable so that the const Dropped can lock it.
  mutable std::mutex m_lock;
  std::deque<CaptureRecord> m_queue;
  uint64_t m_dropped = 0;
  // m_stop is atomic because Stop writes it on one thread while Capture reads it on another.
  std::atomic<bool> m_stop{false};
  std::thread m_thread;
};

// Replay of a capture file (any format libpcap reads). The first frame's sender is this
// computer: frames from its hardware address count as sent.
class Replay : public FrameSource {
 public:
  // Open reads the file here, so a bad path or link type fails at start-up rather than at the
  // first poll.
  static std::unique_ptr<Replay> Open(const std::string& path, bool loop, std::string& error) {
    std::unique_ptr<Replay> replay(new Replay(path, loop));
    if (!replay->Reopen(error)) return nullptr;
    return replay;
  }

  // Take reads on demand in the serving thread. It returns fewer records than asked for once the
  // file is used up.
  size_t Take(std::span<CaptureRecord> records) override {
    size_t count = 0;
    bool rewound = false;
    while (count < records.size()) {
      pcap_pkthdr* header = nullptr;
      const u_char* bytes = nullptr;
      // After the end of the file m_handle is null, and the break status sends the loop straight
      // to the end branch.
      int status = m_handle ? pcap_next_ex(m_handle.get(), &header, &bytes) : PCAP_ERROR_BREAK;
      if (status == 1) {
        // Short frames are skipped without using up a slot.
        if (header->caplen < 14) continue;
        // m_local survives rewinds, so the same sender counts as this computer on every pass.
        if (!m_local) m_local = SourceAddress(bytes);
        // rewound is cleared after each frame, so a batch larger than the file rewinds again. For
        // example, three frames, eight slots and --loop give frames 1, 2, 3, 1, 2, 3, 1, 2.
        rewound = false;
        records[count++] = MakeRecord(bytes, header->caplen, SourceAddress(bytes) == *m_local ? 1 : 0);
        continue;
      }
      // The end of the file (or a damaged record): start again when looping, at most once per
      // poll so that a file without frames cannot spin.
      std::string error;
      // The handle is dropped without --loop, at a second end in a row, or when reopening fails.
      // Later calls then answer 0, except that with --loop the next call tries Reopen again.
      if (!m_loop || rewound || !Reopen(error)) {
        m_handle.reset();
        break;
      }
      rewound = true;
    }
    return count;
  }

 private:
  Replay(std::string path, bool loop) : m_path(std::move(path)), m_loop(loop) {}

  // On failure the current handle is left as it was and error holds the reason.
  bool Reopen(std::string& error) {
    char message[PCAP_ERRBUF_SIZE] = {};
    PcapHandle handle(pcap_open_offline(m_path.c_str(), message));
    if (!handle) {
      error = message;
      return false;
    }
    if (pcap_datalink(handle.get()) != DLT_EN10MB) {
      error = m_path + " does not hold Ethernet frames";
      return false;
    }
    m_handle = std::move(handle);
    return true;
  }

  std::string m_path;
  bool m_loop;
  PcapHandle m_handle;
  std::optional<HardwareAddress> m_local;
};

// These helpers give the framing a fixed little-endian byte order whatever the host order is.
void PutLe32(std::vector<uint8_t>& bytes, uint32_t value) {
  for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<uint8_t>(value >> (8 * i)));
}

uint32_t GetLe32(const uint8_t* bytes) {
  return uint32_t{bytes[0]} | uint32_t{bytes[1]} << 8 | uint32_t{bytes[2]} << 16 | uint32_t{bytes[3]} << 24;
}

// One client of the device: requests arrive in pieces; each whole one gets its answer.
class Client {
 public:
  explicit Client(std::unique_ptr<platform::PipeConnection> connection) : m_connection(std::move(connection)) {}
  // The connection is exposed so that ServeDevice can wait on it.
  platform::PipeConnection& Connection() { return *m_connection; }

  // false when the client is gone or broke the framing.
  bool Serve(FrameSource& source) {
    // Serve keeps reading until the pipe reports pending I/O, so every byte available now is
    // consumed before it returns.
    uint8_t chunk[4096];
    for (;;) {
      ssize_t got = m_connection->Read(chunk, sizeof chunk);
      // A read of zero bytes means the client closed its end.
      if (got == 0) return false;
      // ERROR_IO_PENDING means there is nothing more to read now, and the client stays. Any other
      // error drops the client.
      if (got < 0) return platform::GetLastError() == platform::ERROR_IO_PENDING;
      m_pending.insert(m_pending.end(), chunk, chunk + got);
      // One read may hold several requests or only part of one. Each whole request is answered,
      // and any rest waits in m_pending.
      while (std::optional<bool> answered = AnswerOne(source)) {
        if (!*answered) return false;
      }
    }
  }

 private:
  // Nothing while the request is incomplete; otherwise whether the answer went out.
  std::optional<bool> AnswerOne(FrameSource& source) {
    // A request is a code, an input length, the input bytes and an output capacity. Each number is
    // four little-endian bytes, so a request is 12 bytes plus the input length.
    if (m_pending.size() < 8) return std::nullopt;
    const uint32_t code = GetLe32(m_pending.data());
    const uint32_t inLength = GetLe32(m_pending.data() + 4);
    // A length over the limit ends the client instead of waiting for bytes that may never come.
    if (inLength > kMaxRequestInput) return false;
    // For example, with inLength 8 the request needs 20 bytes, and capacity is read at offset 16.
    if (m_pending.size() < 12 + size_t{inLength}) return std::nullopt;
    const uint32_t capacity = GetLe32(m_pending.data() + 8 + inLength);
    // The input bytes themselves are dropped unread.
    m_pending.erase(m_pending.begin(), m_pending.begin() + 12 + inLength);

    // Every answer starts with three words: a success flag, an error code and the output length.
    std::vector<uint8_t> answer;
    if (code != kReadPacketsControlCode) {
      PutLe32(answer, 0);
      PutLe32(answer, kErrorInvalidFunction);
      PutLe32(answer, 0);
    } else if (capacity < kBatchCountBytes) {
      PutLe32(answer, 0);
      PutLe32(answer, platform::ERROR_INSUFFICIENT_BUFFER);
      PutLe32(answer, 0);
    } else {
      // fit is the number of whole records that fit after the count, capped at kMaxBatchRecords.
      // For example, a capacity of kBatchCountBytes plus two and a half records gives 2.
      const size_t fit = std::min<size_t>(kMaxBatchRecords, (capacity - kBatchCountBytes) / sizeof(CaptureRecord));
      std::vector<CaptureRecord> records(fit);
      // Take may fill fewer records than fit. Only the filled ones are sent, and outLength counts
      // only those.
      const size_t count = source.Take(records);
      const size_t outLength = kBatchCountBytes + count * sizeof(CaptureRecord);
      answer.reserve(12 + outLength);
      PutLe32(answer, 1);
      PutLe32(answer, 0);
      PutLe32(answer, static_cast<uint32_t>(outLength));
      PutLe32(answer, static_cast<uint32_t>(count));
      const auto* bytes = reinterpret_cast<const uint8_t*>(records.data());
      answer.insert(answer.end(), bytes, bytes + count * sizeof(CaptureRecord));
    }
    size_t written = 0;
    // The result of Write becomes the answer; false makes Serve drop the client.
    return m_connection->Write(answer.data(), answer.size(), &written);
  }

  std::unique_ptr<platform::PipeConnection> m_connection;
  std::vector<uint8_t> m_pending;
};

// Serves the device until stop is signalled. Answers the exit code.
int ServeDevice(FrameSource& source, platform::Event& stop) {
  const std::string path = platform::DevicePath("HVPassthru");
  std::unique_ptr<platform::PipeListener> listener = platform::PipeListener::CreateAtPath(path, true);
  if (!listener) {
    std::fprintf(stderr, "HVPassthru: cannot serve %s (error %u%s)\n", path.c_str(), platform::GetLastError(),
                 platform::GetLastError() == platform::ERROR_PIPE_BUSY ? ": another driver serves it" : "");
    return EXIT_FAILURE;
  }
  std::printf("HVPassthru: serving %s\n", path.c_str());
  std::fflush(stdout);
  std::vector<std::unique_ptr<Client>> clients;
  for (;;) {
    // The list is rebuilt on each pass: index 0 is stop, 1 is the listener, and the clients follow
    // from 2 in vector order. Erasing a client therefore never leaves a stale index.
    std::vector<platform::WaitObject*> objects{&stop, listener.get()};
    for (auto& client : clients) objects.push_back(&client->Connection());
    const uint32_t fired = platform::WaitForAny(objects, platform::INFINITE);
    // A stop or a failed wait ends serving. The clients' connections go with the vector.
    if (fired == platform::WAIT_OBJECT_0 || fired == platform::WAIT_FAILED) break;
    if (fired == platform::WAIT_OBJECT_0 + 1) {
      // If Accept fails, the loop simply waits again.
      if (auto connection = listener->Accept()) clients.push_back(std::make_unique<Client>(std::move(connection)));
      continue;
    }
    // For example, fired equal to WAIT_OBJECT_0 + 5 selects clients[3].
    const size_t index = fired - platform::WAIT_OBJECT_0 - 2;
    // The bounds check covers any other return value, such as a timeout.
    if (index < clients.size() && !clients[index]->Serve(source)) {
      clients.erase(clients.begin() + static_cast<std::ptrdiff_t>(index));
    }
  }
  // The capture thread is stopped here, so Run reads a final Dropped count.
  source.Stop();
  return EXIT_SUCCESS;
}

struct Options {
  std::string interfaceName;
  std::string replayFile;
  bool loop = false;
};

const char kUsage[] =
    "usage: HVPassthru --interface IF\n"
    "       HVPassthru --replay FILE [--loop]\n";

std::optional<Options> ParseArguments(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    const std::string argument = argv[i];
    // --interface and --replay may each appear once and need a value. A repeat or an unknown
    // argument gives the usage text.
    if (argument == "--interface" && i + 1 < argc && options.interfaceName.empty()) {
      options.interfaceName = argv[++i];
    } else if (argument == "--replay" && i + 1 < argc && options.replayFile.empty()) {
      options.replayFile = argv[++i];
    } else if (argument == "--loop") {
      options.loop = true;
    } else {
      return std::nullopt;
    }
  }
  const bool live = !options.interfaceName.empty();
  const bool replay = !options.replayFile.empty();
  // Exactly one source must be named, and --loop is allowed only with --replay.
  if (live == replay || (live && options.loop)) return std::nullopt;
  return options;
}

std::unique_ptr<FrameSource> OpenSource(const Options& options, std::string& error) {
  if (!options.replayFile.empty()) return Replay::Open(options.replayFile, options.loop, error);
  return LiveCapture::Open(options.interfaceName, error);
}

int Run(FrameSource& source, platform::Event& stop) {
  int code = ServeDevice(source, stop);
  // Only live capture has a dropped count.
  if (auto* live = dynamic_cast<LiveCapture*>(&source)) {
    std::printf("HVPassthru: %llu frames dropped by the full queue\n",
                static_cast<unsigned long long>(live->Dropped()));
  }
  return code;
}

// ---- service mode ----

struct ServiceContext {
  // This state is global because the service callbacks receive no pointer of their own.
  FrameSource* source = nullptr;
  std::unique_ptr<platform::Event> stop;
  platform::SERVICE_STATUS_HANDLE status = 0;
  int exitCode = EXIT_SUCCESS;
};
ServiceContext g_service;

void ReportState(uint32_t state) {
  platform::SERVICE_STATUS status;
  status.dwServiceType = platform::SERVICE_WIN32_OWN_PROCESS;
  status.dwCurrentState = state;
  // Stop and shutdown are accepted only while the service is running; every other state accepts no
  // control.
  status.dwControlsAccepted = state == platform::SERVICE_RUNNING ? platform::SERVICE_ACCEPT_STOP | platform::SERVICE_ACCEPT_SHUTDOWN : 0;
  platform::SetServiceStatus(g_service.status, &status);
}

void ServiceControl(uint32_t control) {
  // Any other control is ignored.
  if (control == platform::SERVICE_CONTROL_STOP || control == platform::SERVICE_CONTROL_SHUTDOWN) {
    ReportState(platform::SERVICE_STOP_PENDING);
    // Setting stop wakes the wait in ServeDevice, and ServiceMain then reports the service as
    // stopped.
    g_service.stop->Set();
  }
}

void ServiceMain(uint32_t, char16_t**) {
  g_service.status = platform::RegisterServiceCtrlHandlerW(kServiceName, &ServiceControl);
  if (g_service.status == 0) return;
  ReportState(platform::SERVICE_RUNNING);
  g_service.exitCode = Run(*g_service.source, *g_service.stop);
  ReportState(platform::SERVICE_STOPPED);
}

int RunAsService(FrameSource& source, std::unique_ptr<platform::Event> stop) {
  g_service.source = &source;
  g_service.stop = std::move(stop);
  // The dispatcher table ends with a null entry.
  const platform::SERVICE_TABLE_ENTRYW table[] = {{kServiceName, &ServiceMain}, {nullptr, nullptr}};
  if (!platform::StartServiceCtrlDispatcherW(table)) {
    std::fprintf(stderr, "HVPassthru: the service dispatcher failed (error %u)\n", platform::GetLastError());
    return EXIT_FAILURE;
  }
  // This is the exit code that ServiceMain stored after Run returned.
  return g_service.exitCode;
}

// ---- foreground ----

// signals are blocked in every thread, so only the waiter takes them.
int RunInForeground(FrameSource& source, platform::Event& stop, const sigset_t& signals) {
  std::thread waiter([&] {
    int signal = 0;
    // Because both signals are blocked in every thread, sigwait here is their only taker.
    sigwait(&signals, &signal);
    stop.Set();
  });
  int code = Run(source, stop);
  // Wake the waiter when the loop ended by itself.
  pthread_kill(waiter.native_handle(), SIGTERM);
  waiter.join();
  return code;
}

}  // namespace

int main(int argc, char** argv) {
  std::optional<Options> options = ParseArguments(argc, argv);
  if (!options) {
    std::fputs(kUsage, stderr);
    return EXIT_FAILURE;
  }
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  // The mere presence of the variable chooses service mode; its value is never read.
  const bool asService = std::getenv("VELMORA_SERVICE") != nullptr;
  // Blocked before the capture thread starts, so that it never takes the foreground's signals.
  if (!asService) pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  std::string error;
  std::unique_ptr<FrameSource> source = OpenSource(*options, error);
  if (!source) {
    std::fprintf(stderr, "HVPassthru: %s\n", error.c_str());
    return EXIT_FAILURE;
  }
  // ServeDevice waits on this event, and either a signal or a service stop sets it.
  std::unique_ptr<platform::Event> stop = platform::Event::Create(true, false);
  if (!stop) {
    std::fprintf(stderr, "HVPassthru: no event (error %u)\n", platform::GetLastError());
    return EXIT_FAILURE;
  }
  if (asService) return RunAsService(*source, std::move(stop));
  return RunInForeground(*source, *stop, signals);
}
