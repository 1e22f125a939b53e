// Capture-file analysis: the files dropped into "Pcap_input" are read through the classifier
// (CaptureReader.h) into a trace file in "Pcap_output"; each file's report is posted to the
// backend and the file is deleted.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "CaptureReader.h"
#include "platform/open_files.h"
#include "platform/wait.h"

class CParsePacketResult;

// "*.*cap" as the Windows file search matches it: a dot, then a name ending in "cap", letters in
// either case ("x.cap", "x.PCAP", "a.b.pcap"; not "cap" nor "x.cap.txt").
bool IsCaptureFileName(std::string_view fileName);

// ".../Pcap_input/net.pcap" gives ".../Pcap_output/net.csv": the file's folder is replaced by
// its sibling "Pcap_output". Nothing when the path has fewer than two separators or the result
// would exceed 259 characters.
std::optional<std::string> MakePcapOutputPath(std::string_view capturePath);

// The n-th name for an output when earlier ones are taken: "net.csv" gives "net-2.csv",
// "net-3.csv", ...; n = 1 is the name itself. Nothing when it would exceed 259 characters.
std::optional<std::string> AlternativeOutputPath(std::string_view outputPath, int n);

// Posts one capture file's report and answers the HTTP status, or -1 when no answer came (the
// transport failed, or stop was set). An accepted post (200) empties store; stop ends a post
// in progress.
using CaptureReportPoster =
    std::function<int32_t(const std::string& report, CParsePacketResult& store, platform::WaitObject* stop)>;

// The service's poster: the backend sender on an HTTP handle of the capture thread's own.
int32_t PostCaptureReport(const std::string& report, CParsePacketResult& store, platform::WaitObject* stop);

// The folder "Pcap_input" and what its thread remembers between scans.
class CPcapInput {
 public:
  // A file is taken once its size and time have been still this long (and no process holds it
  // open for writing).
  static constexpr uint32_t kSettleMs = 1000;

  CPcapInput(std::string folder, platform::WaitObject* stop, CaptureReportPoster post);

  // Analyses, posts and deletes every capture file that is complete, one after the other, each
  // found by a new look at the folder. Answers the number of files taken; -1 when the folder
  // cannot be read.
  int32_t ScanPcapInput();

  // Whether a capture file waits to be complete; the thread then looks again every RecheckMs
  // (INFINITE when none waits).
  bool HasWaitingFiles() const { return !m_waiting.empty(); }
  uint32_t RecheckMs() const;

  enum class Outcome {
    Done,     // analysed (or refused) and posted where there was something to post: delete it
    Keep,     // its output could not be written: left in place, not taken again
    Stopped,  // the stop event ended it: left for the next start, partial output removed
  };
  Outcome AnalyzeCaptureFile(const std::string& path);

 private:
  struct Seen {
    int64_t size;
    int64_t modified;     // nanoseconds since 1970
    int64_t stillSince;   // nanoseconds since 1970
    bool heldOpen;        // still long enough, but a writer holds it
  };
  // A file that is not taken again while it stays as it was (same file, size and time).
  struct Kept {
    platform::FileIdentity identity;
    int64_t size;
    int64_t modified;
    bool Is(const struct stat& status) const;
  };

  // The next capture file that is complete, in name order; nothing when none is.
  std::optional<std::string> NextCompleteFile();
  bool IsComplete(const std::string& name, const struct stat& status, int64_t now);
  bool IsKept(const struct stat& status) const;
  void Keep(const std::string& path);
  Outcome PostReport(const std::string& report, CParsePacketResult& store);

  std::string m_folder;
  platform::WaitObject* m_stop;
  CaptureReportPoster m_post;
  std::map<std::string, Seen> m_waiting;
  std::vector<Kept> m_kept;
};

// Thread body: watches "Pcap_input" beside the program file until stop is signalled. Answers 0
// after the stop event, -1 when the folder cannot be watched (or is removed).
int MonitorPcapDirectory(platform::WaitObject* stop);
int MonitorPcapDirectory(platform::WaitObject* stop, const std::string& folder, CaptureReportPoster post);
