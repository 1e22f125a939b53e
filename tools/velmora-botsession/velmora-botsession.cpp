// velmora-botsession FILE: writes a capture (classic libpcap format, Ethernet) of a bot's IRC
// session as this computer would see it: the bot looks up its server, registers, joins its
// channel, and the server's operator sends it dot-commands. Every frame is built here.
#include <pcap/pcap.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// IpFrame uses these as destination and source by direction: a sent frame goes bot to gateway, a
// received one gateway to bot.
constexpr uint8_t kBotHardware[6] = {0x02, 0x00, 0x5e, 0x10, 0x00, 0x01};
constexpr uint8_t kGatewayHardware[6] = {0x02, 0x00, 0x5e, 0x10, 0x00, 0xfe};
// Held as host-order numbers; PutBe32 writes them most significant byte first.
constexpr uint32_t kBotAddress = 0xC0A80102;     // 192.168.1.2
constexpr uint32_t kServerAddress = 0xCB007107;  // 203.0.113.7, a documentation address
// Used only by the DNS query; TCP frames take kServerAddress.
constexpr uint32_t kResolverAddress = 0xC0A80101;
constexpr uint16_t kBotPort = 51000;
constexpr uint16_t kIrcPort = 6667;

// Writes into bytes that already exist: the vector is never grown here.
void PutBe16(Bytes& b, size_t at, uint16_t v) {
  b[at] = static_cast<uint8_t>(v >> 8);
  b[at + 1] = static_cast<uint8_t>(v);
}
void PutBe32(Bytes& b, size_t at, uint32_t v) {
  PutBe16(b, at, static_cast<uint16_t>(v >> 16));
  PutBe16(b, at + 2, static_cast<uint16_t>(v));
}

// Internet one's-complement sum over 16-bit big-endian words in [begin, end). An odd last byte is
// padded with zero, and sum seeds the pseudo-header. Example: 0xFFFF plus 0x0001 is 0x10000, which
// folds to 0x0001 and complements to 0xFFFE.
uint16_t Checksum(const Bytes& b, size_t begin, size_t end, uint32_t sum = 0) {
  for (size_t i = begin; i < end; i += 2) sum += static_cast<uint32_t>(b[i] << 8 | (i + 1 < end ? b[i + 1] : 0));
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  return static_cast<uint16_t>(~sum);
}

// Ethernet and IPv4 headers around a transport segment; sent frames come from the bot.
Bytes IpFrame(bool sent, uint8_t protocol, const Bytes& segment, uint32_t peer) {
  // 14 Ethernet bytes plus a 20-byte IPv4 header without options. Zero-filling leaves the header
  // checksum field at 24 zero for the sum below.
  Bytes f(34, 0);
  std::copy(sent ? kGatewayHardware : kBotHardware, (sent ? kGatewayHardware : kBotHardware) + 6, f.begin());
  std::copy(sent ? kBotHardware : kGatewayHardware, (sent ? kBotHardware : kGatewayHardware) + 6, f.begin() + 6);
  PutBe16(f, 12, 0x0800);
  // Version 4 and a five-word header, matching the 20 in the total length.
  f[14] = 0x45;
  PutBe16(f, 16, static_cast<uint16_t>(20 + segment.size()));
  f[22] = 64;
  f[23] = protocol;
  PutBe32(f, 26, sent ? kBotAddress : peer);
  PutBe32(f, 30, sent ? peer : kBotAddress);
  // Computed only after every other header field is written.
  PutBe16(f, 24, Checksum(f, 14, 34));
  f.insert(f.end(), segment.begin(), segment.end());
  // The transport checksum covers the pseudo-header too.
  const size_t checksumAt = protocol == 6 ? 34 + 16 : 34 + 6;
  // Addition is commutative, so one pseudo-header sum serves both directions even though source
  // and destination swap.
  uint32_t pseudo = (kBotAddress >> 16) + (kBotAddress & 0xFFFF) + (peer >> 16) + (peer & 0xFFFF) + protocol +
                    static_cast<uint32_t>(segment.size());
  PutBe16(f, checksumAt, Checksum(f, 34, f.size(), pseudo));
  return f;
}

// Each field is the next sequence number that side sends; Tcp advances it.
struct TcpStream {
  uint32_t botSequence = 1000;
  uint32_t serverSequence = 5000;
};

// The ack field is filled only with the ACK flag. A SYN counts one. Example: bot SYN at 1000 moves
// it to 1001; the SYN-ACK carries 5000 with ack 1001; the bot's ACK carries 1001 with ack 5001.
Bytes Tcp(TcpStream& stream, bool sent, uint8_t flags, std::string_view payload) {
  Bytes s(20 + payload.size(), 0);
  PutBe16(s, 0, sent ? kBotPort : kIrcPort);
  PutBe16(s, 2, sent ? kIrcPort : kBotPort);
  uint32_t& own = sent ? stream.botSequence : stream.serverSequence;
  const uint32_t other = sent ? stream.serverSequence : stream.botSequence;
  PutBe32(s, 4, own);
  PutBe32(s, 8, (flags & 0x10) ? other : 0);
  // Data offset of five words, so no TCP options.
  s[12] = 0x50;
  s[13] = flags;
  PutBe16(s, 14, 64240);
  std::copy(payload.begin(), payload.end(), s.begin() + 20);
  own += static_cast<uint32_t>(payload.size()) + ((flags & 0x02) ? 1 : 0);
  return IpFrame(sent, 6, s, kServerAddress);
}

// Each dot-separated part is written with a length byte before it. "irc.botnet.example" becomes 3
// irc 6 botnet 7 example, then a closing zero and four bytes of question type and class. A
// trailing dot adds no empty label.
Bytes DnsQuery(std::string_view name) {
  Bytes m = {0x4b, 0x1d, 0x01, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};
  while (!name.empty()) {
    const size_t dot = name.find('.');
    const std::string_view label = name.substr(0, dot);
    m.push_back(static_cast<uint8_t>(label.size()));
    m.insert(m.end(), label.begin(), label.end());
    name = dot == std::string_view::npos ? std::string_view() : name.substr(dot + 1);
  }
  m.insert(m.end(), {0x00, 0x00, 0x01, 0x00, 0x01});
  // The UDP length covers the 8-byte header plus the message; the checksum is left zero for
  // IpFrame.
  Bytes s(8, 0);
  PutBe16(s, 0, 53124);
  PutBe16(s, 2, 53);
  PutBe16(s, 4, static_cast<uint16_t>(8 + m.size()));
  s.insert(s.end(), m.begin(), m.end());
  return IpFrame(true, 17, s, kResolverAddress);
}

// The order matters: every TCP frame shares irc's sequence numbers.
std::vector<Bytes> BotSession() {
  constexpr uint8_t kSyn = 0x02, kSynAck = 0x12, kAck = 0x10, kPushAck = 0x18;
  TcpStream irc;
  std::vector<Bytes> frames;
  frames.push_back(DnsQuery("irc.botnet.example"));
  frames.push_back(Tcp(irc, true, kSyn, ""));
  frames.push_back(Tcp(irc, false, kSynAck, ""));
  frames.push_back(Tcp(irc, true, kAck, ""));
  frames.push_back(Tcp(irc, true, kPushAck, "NICK bot4711\r\nUSER bot4711 0 * :bot\r\n"));
  frames.push_back(Tcp(irc, false, kPushAck, ":irc.botnet.example 001 bot4711 :Welcome\r\n"));
  frames.push_back(Tcp(irc, true, kPushAck, "JOIN #cmd\r\n"));
  // Operator dot-commands arrive as channel messages; the bot only answers with empty ACKs.
  frames.push_back(Tcp(irc, false, kPushAck, ":master!op@203.0.113.7 PRIVMSG #cmd :.ddos.syn 198.51.100.9 80\r\n"));
  frames.push_back(Tcp(irc, true, kAck, ""));
  frames.push_back(Tcp(irc, false, kPushAck, ":master!op@203.0.113.7 PRIVMSG #cmd :.scan.start 445\r\n"));
  frames.push_back(Tcp(irc, true, kAck, ""));
  return frames;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: velmora-botsession FILE\n");
    return EXIT_FAILURE;
  }
  // A dead handle only supplies the link type and snapshot length for the file header.
  pcap_t* dead = pcap_open_dead(DLT_EN10MB, 65535);
  pcap_dumper_t* dumper = dead ? pcap_dump_open(dead, argv[1]) : nullptr;
  if (dumper == nullptr) {
    std::fprintf(stderr, "velmora-botsession: cannot write %s: %s\n", argv[1], dead ? pcap_geterr(dead) : "no memory");
    if (dead) pcap_close(dead);
    return EXIT_FAILURE;
  }
  // Eleven frames share one second, 1500 microseconds apart, ending at 16500, so tv_usec never
  // reaches a second.
  uint32_t microseconds = 0;
  for (const Bytes& frame : BotSession()) {
    pcap_pkthdr header{};
    header.ts.tv_sec = 1700000000;
    header.ts.tv_usec = microseconds += 1500;
    // Each frame is stored whole, far below the 65535-byte snapshot length.
    header.caplen = header.len = static_cast<uint32_t>(frame.size());
    pcap_dump(reinterpret_cast<u_char*>(dumper), &header, frame.data());
  }
  // pcap_dump reports nothing and pcap_dump_close returns nothing, so the flush is the only write
  // check.
  const bool written = pcap_dump_flush(dumper) == 0;
  pcap_dump_close(dumper);
  pcap_close(dead);
  if (!written) {
    std::fprintf(stderr, "velmora-botsession: cannot write %s\n", argv[1]);
    return EXIT_FAILURE;
  }
  return EXIT_SUCCESS;
}
