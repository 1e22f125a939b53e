// velmora-backend: the reference backend server. It takes the agents' reports over HTTPS on
// 127.0.0.1, keeps one JSON line per report in its data file, judges each report and answers
// with the XML verdict. For tests it can answer any status or stall, from its command line or,
// while it runs, through POST /control ("status=N", "stall=1", "stall=0").
#include <fcntl.h>
#include <httplib.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "BackendReport.h"
#include "SelfSignedCertificate.h"

namespace {

// One MiB; cpp-httplib refuses larger bodies before a handler runs.
constexpr size_t kMaxReportBytes = 1 << 20;
constexpr int kCertificateDays = 3650;

const char kUsage[] =
    "usage: velmora-backend [options]\n"
    "  --port N          port on 127.0.0.1 (default 0: a free one, printed at start)\n"
    "  --port-file FILE  write the port there once the server listens\n"
    "  --object PATH     path that takes reports (default /botdetect/botdetect.php)\n"
    "  --data FILE       data file, one JSON line per report (default velmora-backend.jsonl)\n"
    "  --cert FILE --key FILE\n"
    "                    certificate and key (default: made on first start beside the data file)\n"
    "  --botted-code N   a report with a record of this code is botted (default 206)\n"
    "  --interval MS     sending interval the answers give (default 60000)\n"
    "  --status N        answer every report with status N (default 200)\n"
    "  --stall           take reports and never answer them\n";

struct Options {
  int port = 0;
  std::string object = "/botdetect/botdetect.php";
  std::string portFile;
  std::string dataFile = "velmora-backend.jsonl";
  std::string certificateFile;
  std::string keyFile;
  uint32_t bottedCode = 206;
  uint32_t interval = 60000;
  int status = 200;
  bool stall = false;
};

// The whole text must be one decimal number in [low, high], so "80x", "" and "70000" for a port
// all fail. errno is cleared first so that ERANGE from an overflow is caught.
bool ParseNumber(const char* text, long low, long high, long& value) {
  char* end = nullptr;
  errno = 0;
  value = std::strtol(text, &end, 10);
  return errno == 0 && end != text && *end == '\0' && value >= low && value <= high;
}

std::optional<Options> ParseArguments(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    const std::string argument = argv[i];
    // Every option except --stall takes the next argument, so an option that ends the command line
    // is a usage error.
    const bool hasValue = i + 1 < argc;
    long number = 0;
    if (argument == "--stall") {
      options.stall = true;
    } else if (!hasValue) {
      return std::nullopt;
    } else if (argument == "--port" && ParseNumber(argv[i + 1], 0, 65535, number)) {
      options.port = static_cast<int>(number);
    } else if (argument == "--port-file") {
      options.portFile = argv[i + 1];
    } else if (argument == "--object" && argv[i + 1][0] == '/') {
      options.object = argv[i + 1];
    } else if (argument == "--data") {
      options.dataFile = argv[i + 1];
    } else if (argument == "--cert") {
      options.certificateFile = argv[i + 1];
    } else if (argument == "--key") {
      options.keyFile = argv[i + 1];
    } else if (argument == "--botted-code" && ParseNumber(argv[i + 1], 0, 999999, number)) {
      options.bottedCode = static_cast<uint32_t>(number);
    } else if (argument == "--interval" && ParseNumber(argv[i + 1], 0, 2147483647, number)) {
      options.interval = static_cast<uint32_t>(number);
    } else if (argument == "--status" && ParseNumber(argv[i + 1], 100, 599, number)) {
      options.status = static_cast<int>(number);
    } else {
      return std::nullopt;
    }
    // Skips the value just taken.
    ++i;
  }
  // Certificate and key must be given together, or neither.
  if (options.certificateFile.empty() != options.keyFile.empty()) return std::nullopt;
  return options;
}

std::string FolderOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  // "data/x.jsonl" gives "data", "x.jsonl" gives "." and "/x.jsonl" gives "/".
  return slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
}

bool Exists(const std::string& path) { return ::access(path.c_str(), F_OK) == 0; }

// Written whole under another name and renamed, so a reader never sees half a number.
bool WritePortFile(const std::string& path, int port) {
  const std::string partial = path + ".partial";
  FILE* file = std::fopen(partial.c_str(), "w");
  if (file == nullptr) return false;
  const bool written = std::fprintf(file, "%d\n", port) > 0;
  // fclose is checked before the rename, because buffered text only reaches the file when it is
  // closed.
  return std::fclose(file) == 0 && written && std::rename(partial.c_str(), path.c_str()) == 0;
}

// Makes the certificate and key beside the data file unless both are there already.
bool EnsureCertificate(Options& options) {
  // Given paths are taken as they are; SSLServer::is_valid tests them later.
  if (!options.certificateFile.empty()) return true;
  const std::string folder = FolderOf(options.dataFile);
  options.certificateFile = folder + "/velmora-backend-cert.pem";
  options.keyFile = folder + "/velmora-backend-key.pem";
  // If only one of the two files exists, both are made anew.
  if (Exists(options.certificateFile) && Exists(options.keyFile)) return true;
  return MakeSelfSignedCertificate(options.certificateFile, options.keyFile, kCertificateDays);
}

// Each line goes to the kernel in one append before the report is answered, so a killed server
// loses nothing it has stored.
class DataFile {
 public:
  bool Open(const std::string& path) {
    // O_APPEND puts every write at the end of the file, even with other writers.
    m_fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    return m_fd >= 0;
  }
  ~DataFile() {
    if (m_fd >= 0) ::close(m_fd);
  }
  bool Append(const std::string& line) {
    // The lock keeps lines from concurrent requests apart when a write is partial and the loop
    // continues.
    std::lock_guard<std::mutex> lock(m_lock);
    size_t done = 0;
    while (done < line.size()) {
      ssize_t written = ::write(m_fd, line.data() + done, line.size() - done);
      if (written < 0 && errno == EINTR) continue;
      // A zero-byte write counts as failure, so the loop cannot spin forever.
      if (written <= 0) return false;
      done += static_cast<size_t>(written);
    }
    return true;
  }

 private:
  int m_fd = -1;
  std::mutex m_lock;
};

// What the server answers; changed by /control while it runs.
class Behaviour {
 public:
  Behaviour(int status, bool stall) : m_status(status), m_stall(stall) {}

  int Status() {
    std::lock_guard<std::mutex> lock(m_lock);
    // 0 stands for a stall; TakeReport tests for it.
    return m_stall ? 0 : m_status;
  }
  // Holds a stalled request until stalling ends or the server stops; false when it stops.
  bool WaitWhileStalled() {
    std::unique_lock<std::mutex> lock(m_lock);
    // The predicate guards against spurious wakeups. Control and Stop change state under the lock
    // before notifying.
    m_changed.wait(lock, [this] { return !m_stall || m_stopping; });
    return !m_stopping;
  }
  bool Control(const std::string& body) {
    long value = 0;
    std::lock_guard<std::mutex> lock(m_lock);
    // "status=" is seven characters. "status=503" sets 503, while "status=99" and "status=503x"
    // are refused.
    if (body.starts_with("status=") && ParseNumber(body.c_str() + 7, 100, 599, value)) {
      m_status = static_cast<int>(value);
    } else if (body == "stall=1" || body == "stall=0") {
      // "stall=0" wakes every held request, and each one then answers with its verdict.
      m_stall = body == "stall=1";
    } else {
      return false;
    }
    m_changed.notify_all();
    return true;
  }
  void Stop() {
    std::lock_guard<std::mutex> lock(m_lock);
    // Stopping releases every held request. WaitWhileStalled then returns false and its handler
    // leaves the response as it is.
    m_stopping = true;
    m_changed.notify_all();
  }

 private:
  std::mutex m_lock;
  std::condition_variable m_changed;
  int m_status;
  bool m_stall;
  bool m_stopping = false;
};

// Missing arguments default to empty strings, so each format may use up to three %s.
void Print(const char* format, const std::string& a, const std::string& b = {}, const std::string& c = {}) {
  std::printf(format, a.c_str(), b.c_str(), c.c_str());
  std::fflush(stdout);
}

void TakeReport(const Options& options, DataFile& data, Behaviour& behaviour, const httplib::Request& request,
                httplib::Response& response) {
  std::string error;
  std::optional<Report> report = ParseReport(request.body, error);
  if (!report) {
    std::fprintf(stderr, "velmora-backend: bad request from %s: %s\n", request.remote_addr.c_str(), error.c_str());
    response.status = 400;
    response.set_content(error + "\n", "text/plain");
    return;
  }
  // One time goes into both the data line and the answer.
  const int64_t now = std::time(nullptr);
  const ReportRecord* botted = FindBottedRecord(*report, options.bottedCode);
  // The status is read once, so the data line and the answer agree even if /control changes it
  // meanwhile.
  const int status = behaviour.Status();
  // The report is stored before any answer, whether a verdict, another status or a stall.
  if (!data.Append(MakeDataLine(*report, request.body, now, botted != nullptr, status))) {
    std::fprintf(stderr, "velmora-backend: cannot write %s: %s\n", options.dataFile.c_str(), std::strerror(errno));
    response.status = 500;
    return;
  }
  Print("report from %s: %s\n", report->agentId, request.body);
  if (status == 0) {
    Print("answer to %s: stalled\n", report->agentId);
    // When the server stops while a request is held, the handler returns with the response
    // untouched.
    if (!behaviour.WaitWhileStalled()) return;
  } else if (status != 200) {
    Print("answer to %s: status %s\n", report->agentId, std::to_string(status));
    // A status other than 200 is answered with no body.
    response.status = status;
    return;
  }
  Print("verdict for %s: %s\n", report->agentId,
        botted ? "botted (record " + std::to_string(botted->code) + " " + botted->d1 + ")" : "not botted");
  response.set_content(MakeAnswer(botted, now, options.interval), "text/xml");
}

}  // namespace

int main(int argc, char** argv) {
  std::optional<Options> options = ParseArguments(argc, argv);
  if (!options) {
    std::fputs(kUsage, stderr);
    return EXIT_FAILURE;
  }
  if (!EnsureCertificate(*options)) {
    std::fprintf(stderr, "velmora-backend: cannot make a certificate in %s\n", FolderOf(options->dataFile).c_str());
    return EXIT_FAILURE;
  }
  DataFile data;
  if (!data.Open(options->dataFile)) {
    std::fprintf(stderr, "velmora-backend: cannot open %s: %s\n", options->dataFile.c_str(), std::strerror(errno));
    return EXIT_FAILURE;
  }
  // Blocked before the server's threads exist, so that only the waiter below takes them.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  // Loads the certificate and key named by the options, which EnsureCertificate has filled in.
  httplib::SSLServer server(options->certificateFile.c_str(), options->keyFile.c_str());
  if (!server.is_valid()) {
    std::fprintf(stderr, "velmora-backend: the certificate %s or key %s is not usable\n",
                 options->certificateFile.c_str(), options->keyFile.c_str());
    return EXIT_FAILURE;
  }
  Behaviour behaviour(options->status, options->stall);
  server.set_payload_max_length(kMaxReportBytes);
  // Answers go out whole at once rather than waiting for the agent's acknowledgement.
  server.set_tcp_nodelay(true);
  server.Post(options->object, [&](const httplib::Request& request, httplib::Response& response) {
    TakeReport(*options, data, behaviour, request, response);
  });
  server.Post("/control", [&](const httplib::Request& request, httplib::Response& response) {
    const bool done = behaviour.Control(request.body);
    response.status = done ? 200 : 400;
    response.set_content(done ? "ok\n" : "expected status=N, stall=1 or stall=0\n", "text/plain");
  });
  // With port 0, bind_to_any_port returns the chosen port or a negative value. A given port yields
  // itself when binding works and -1 otherwise.
  const int port = options->port == 0 ? server.bind_to_any_port("127.0.0.1")
                                      : (server.bind_to_port("127.0.0.1", options->port) ? options->port : -1);
  if (port <= 0) {
    std::fprintf(stderr, "velmora-backend: cannot listen on 127.0.0.1:%d\n", options->port);
    return EXIT_FAILURE;
  }
  Print("velmora-backend: certificate %s (name it as \"CAFile\"), key %s\n", options->certificateFile, options->keyFile);
  Print("velmora-backend: data file %s\n", options->dataFile);
  Print("velmora-backend: listening on https://127.0.0.1:%s%s\n", std::to_string(port), options->object);
  // Written only after the socket is bound, so a reader never finds a port nothing holds.
  if (!options->portFile.empty() && !WritePortFile(options->portFile, port)) {
    std::fprintf(stderr, "velmora-backend: cannot write %s\n", options->portFile.c_str());
    return EXIT_FAILURE;
  }

  std::thread waiter([&] {
    int signal = 0;
    // Returns on SIGINT or SIGTERM. Behaviour is stopped before the server, so requests held in a
    // stall are released.
    sigwait(&signals, &signal);
    behaviour.Stop();
    server.stop();
  });
  // Blocks until server.stop is called or serving fails.
  const bool served = server.listen_after_bind();
  // Wake the waiter when the server ended by itself.
  pthread_kill(waiter.native_handle(), SIGTERM);
  waiter.join();
  return served ? EXIT_SUCCESS : EXIT_FAILURE;
}
