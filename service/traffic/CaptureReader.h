// Reading one capture file through the classifier into a trace file of one line per frame and
// the result store's summary, as capture-file analysis and velmora-analyze do.
//
// Two formats are read: the classic libpcap file (microsecond time stamps, little-endian,
// version 2.4, snapshot length 65535, Ethernet) and pcapng (section header, interface
// descriptions, enhanced and simple packet blocks of Ethernet interfaces, either byte order;
// other blocks are skipped). The same frames give the same trace and report in either.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "platform/unique_fd.h"
#include "platform/wait.h"

class CTraceFile;
struct ClassifyTarget;

inline constexpr size_t kPcapHeaderSize = 24;
inline constexpr size_t kPcapRecordHeaderSize = 16;

// A capture file opened for reading raw bytes through a large buffer, whose records are handed
// to the classifier where they lie in the buffer.
class CCaptureFile {
 public:
  // False with errno set when the file cannot be opened or is not a regular file (EISDIR for a
  // folder, EINVAL for anything else); a FIFO is refused without blocking.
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

// The file name with everything after its last "." replaced by "csv" ("csv" appended when it
// has no "."): "net.pcap" gives "net.csv".
std::string CsvFileName(std::string_view fileName);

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
// stop, when given, ends the reading between records. endedBy, when given, gets the message of a
// record that ended the reading before the file's end (empty when every record was read).
CaptureAnalysis TraceCaptureFile(CCaptureFile& capture, CTraceFile& trace, const ClassifyTarget& target,
                                 std::string_view agentId, std::string& report, platform::WaitObject* stop = nullptr,
                                 std::string_view* endedBy = nullptr);
// The same from paths, into the process-wide store and rule list; the output is replaced.
CaptureAnalysis TraceCaptureFile(const std::string& capturePath, const std::string& outputPath,
                                 std::string_view agentId, std::string& report, std::string_view* endedBy = nullptr);

// Whether stop is given and signalled now.
bool StopRequested(platform::WaitObject* stop);
