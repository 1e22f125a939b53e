// Capture-file analysis: the files dropped into "Pcap_input" are read record by record through
// the classifier, with a trace file of one line per frame and the result store's summary in
// "Pcap_output"; each file's report is posted to the backend and the file is deleted.
//
// Two formats are read: the classic libpcap file (microsecond time stamps, little-endian,
// version 2.4, snapshot length 65535, Ethernet) and pcapng (section header, interface
// descriptions, enhanced and simple packet blocks of Ethernet interfaces, either byte order;
// other blocks are skipped). The same frames give the same trace and report in either.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <sys/stat.h>

#include "platform/open_files.h"
#include "platform/unique_fd.h"
#include "platform/wait.h"

class CTraceFile;
class CParsePacketResult;
struct ClassifyTarget;

inline constexpr size_t kPcapHeaderSize = 24;
inline constexpr size_t kPcapRecordHeaderSize = 16;

// A capture file opened for reading raw bytes through a large buffer, whose records are handed
// to the classifier where they lie in the buffer.
class CCaptureFile {
 public:
  // Regular files only: anything else fails with errno EINVAL, without blocking on a FIFO.
  // False with errno set when the file cannot be opened.
  bool Open(const std::string& path);
  // The file's size when it was opened.
  int64_t Size() const { return m_size; }
  // Offset of the next byte that Peek answers.
  int64_t Position() const { return m_position; }
  // count bytes from the position, contiguous and writable; nullptr when the file ends (or
  // a read fails) before them. count is at most kMaxPeek.
  uint8_t* Peek(size_t count);
  // Moves the position on by count bytes (beyond the buffer by seeking).
  bool Skip(uint64_t count);

  static constexpr size_t kMaxPeek = 64 * 1024;

 private:
  bool Fill(size_t count);

  platform::UniqueFd m_fd;
  int64_t m_size = 0;
  int64_t m_position = 0;
  std::unique_ptr<uint8_t[]> m_buffer;
  size_t m_capacity = 0;
  size_t m_begin = 0;
  size_t m_end = 0;
};

// The message for the first test of the classic 24-byte global header that fails ("Magic number
// error", "Wrong Version", "Wrong 6 zeros", "Wrong Check 1", "Wrong Check 2"); nullptr when the
// header is accepted.
const char* PcapHeaderProblem(const uint8_t* header);
// The same, printing the message with "!" on standard output; false when refused.
bool CheckPcapHeader(const uint8_t* header);

// "*.*cap" as the Windows file search matches it: a dot, then a name ending in "cap", letters in
// either case ("x.cap", "x.PCAP", "a.b.pcap"; not "cap" nor "x.cap.txt").
bool IsCaptureFileName(std::string_view fileName);

// The file name with everything after its last "." replaced by "csv" ("csv" appended when it
// has no "."): "net.pcap" gives "net.csv".
std::string CsvFileName(std::string_view fileName);

// ".../Pcap_input/net.pcap" gives ".../Pcap_output/net.csv": the file's folder is replaced by
// its sibling "Pcap_output". Nothing when the path has fewer than two separators or the result
// would exceed 259 characters.
std::optional<std::string> MakePcapOutputPath(std::string_view capturePath);

// The n-th name for an output when earlier ones are taken: "net.csv" gives "net-2.csv",
// "net-3.csv", ...; n = 1 is the name itself. Nothing when it would exceed 259 characters.
std::optional<std::string> AlternativeOutputPath(std::string_view outputPath, int n);

enum class CaptureAnalysis {
  Analysed,
  Stopped,  // the stop event came first; what was written is incomplete
  CaptureNotOpened,
  OutputFailed,    // the trace file could not be created or written
  HeaderMissing,   // the file is shorter than a capture header
  HeaderRejected,  // a header of neither format, or one that its format's tests refuse
};

// Reads the open capture into the created trace file and builds the report from target's result
// store (report is left as it is when nothing was found; records 703 and 704 carry 0). The
// caller gives target a fresh store, rule list and non-IP counter, and posts the report after.
// stop, when given, ends the reading between records.
CaptureAnalysis TraceCaptureFile(CCaptureFile& capture, CTraceFile& trace, const ClassifyTarget& target,
                                 std::string_view agentId, std::string& report, platform::WaitObject* stop = nullptr);
// The same from paths, into the process-wide store and rule list; the output is replaced.
CaptureAnalysis TraceCaptureFile(const std::string& capturePath, const std::string& outputPath,
                                 std::string_view agentId, std::string& report);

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
