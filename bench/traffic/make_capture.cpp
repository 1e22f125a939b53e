// make-capture FILE MEGABYTES [mixed|small|download]: writes a capture file of about MEGABYTES
// of one kind of traffic:
//   mixed     a desktop's mix (the default)
//   small     short frames only: DNS queries, IRC commands and SMTP greetings
//   download  1400-byte data segments of downloads, with their acknowledgements
// make-capture FILE --irc N: N IRC conversations, each a NICK and then 20 messages from its server.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include "traffic_mix.h"

namespace {

class CaptureWriter {
 public:
  explicit CaptureWriter(const char* path) : m_out(path, std::ios::binary | std::ios::trunc) {
    m_chunk = traffic_test::PcapHeader();
  }
  void Add(const traffic_test::Bytes& frame) {
    traffic_test::AppendRecord(m_chunk, frame, static_cast<uint32_t>(frame.size()));
    if (m_chunk.size() > (1 << 20)) Flush();
  }
  size_t Written() const { return m_written + m_chunk.size(); }
  bool Finish() {
    Flush();
    return static_cast<bool>(m_out);
  }

 private:
  void Flush() {
    m_out.write(reinterpret_cast<const char*>(m_chunk.data()), static_cast<std::streamsize>(m_chunk.size()));
    m_written += m_chunk.size();
    m_chunk.clear();
  }
  std::ofstream m_out;
  traffic_test::Bytes m_chunk;
  size_t m_written = 0;
};

int Usage() {
  std::fprintf(stderr, "usage: make-capture FILE MEGABYTES [mixed|small|download]\n       make-capture FILE --irc N\n");
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3 || argc > 4) return Usage();
  CaptureWriter writer(argv[1]);
  if (std::strcmp(argv[2], "--irc") == 0) {
    if (argc != 4) return Usage();
    for (const auto& frame : traffic_bench::MakeIrcConversations(std::strtoul(argv[3], nullptr, 10), 20)) {
      writer.Add(frame);
    }
    return writer.Finish() ? 0 : 1;
  }
  const size_t target = std::strtoull(argv[2], nullptr, 10) * 1024 * 1024;
  const std::string kind = argc == 4 ? argv[3] : "mixed";
  std::vector<traffic_bench::MixedFrame> mix;
  if (kind == "mixed") {
    mix = traffic_bench::MakeTrafficMix(8192);
  } else if (kind == "small") {
    mix = traffic_bench::MakeSmallFrames(8192);
  } else if (kind == "download") {
    mix = traffic_bench::MakeDownloads(8192);
  } else {
    return Usage();
  }
  for (size_t i = 0; writer.Written() < target; ++i) writer.Add(mix[i % mix.size()].frame);
  return writer.Finish() ? 0 : 1;
}
