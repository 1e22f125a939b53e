/*
 * Classifies one captured Ethernet frame at a time: ClassifyFrame reads the EtherType and IPv4
 * protocol at fixed offsets through Frame, which reads zero past the buffer, then passes TCP
 * frames to AnalyzeTcp and UDP frames to port 53 to AnalyzeDns, while non-IPv4 frames only
 * increase a counter. Findings go into the target's result object; an IRC request also registers a
 * BotCommand rule with the dispatcher, so replies on the reversed port pair are scanned by
 * IsBotCmd. Given a trace file, each frame also gets a line with its kind and a hexadecimal dump.
 */
#include "dhcpl_DhcpListen.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <cstring>
#include <ctime>
#include <memory>

#include "AgentConfig.h"
#include "Packetdispatcher.h"
#include "ParsePacketResult.h"
#include "TraceFile.h"
#include "dl_DebugLog.h"

// Increased by the overload that uses the global result and dispatcher; relaxed, as nothing else
// is ordered by it.
std::atomic<int32_t> g_nNonIpFrames{0};

namespace {

constexpr const char* kModule = "dhcpl_DhcpListen";

// Frame offsets. The IPv4 header is taken to be 20 bytes long.
constexpr size_t kEtherTypeOffset = 12;
// The Ethernet header is 14 bytes, so IPv4 fields sit at 14 plus their header offset: protocol
// 14+9=23, source 14+12=26, destination 14+16=30, transport 14+20=34; TCP's data offset byte is
// 34+12=46.
constexpr size_t kIpHeaderOffset = 14;
constexpr size_t kIpTotalLengthOffset = 16;
constexpr size_t kIpProtocolOffset = 23;
constexpr size_t kIpSourceOffset = 26;
constexpr size_t kIpDestinationOffset = 30;
constexpr size_t kTransportOffset = 34;
constexpr size_t kSourcePortOffset = 34;
constexpr size_t kDestinationPortOffset = 36;
constexpr size_t kTcpDataOffsetOffset = 46;
// DNS fields follow the 8-byte UDP header: flags at 34+8+2=44, question count at 34+8+4=46 (the
// bytes kTcpDataOffsetOffset also names, read here only for UDP), the name after the 12-byte DNS
// header at 34+8+12=54.
constexpr size_t kDnsFlagsOffset = 44;
constexpr size_t kDnsQuestionCountOffset = 46;
constexpr size_t kDnsQuestionNameOffset = 54;
// Trace dumps end here (exclusive), or at the frame's end when that comes first.
constexpr size_t kIpDumpEnd = 40;
constexpr size_t kTransportDumpEnd = 90;

constexpr uint16_t kEtherTypeIpv4 = 0x0800;
constexpr uint8_t kProtocolTcp = 6;
constexpr uint8_t kProtocolUdp = 17;
constexpr uint16_t kDnsPort = 53;
constexpr uint16_t kNetbiosSessionPort = 139;
// Added to the current time to give the expiry of the BotCommand rule an IRC request registers.
constexpr int64_t kIrcRuleLifetimeSeconds = 3600;
constexpr size_t kBotCmdCapacity = 512;

// The words are at most 8 letters long, so each is held as one 64-bit number (its letters in
// order, zeros after them) and a payload's word is found by comparing numbers.
class IrcCommandSet {
 public:
  // Sorting lets Contains binary search; SERVLIST, USERHOST and PROTOCTL make m_longest 8.
  IrcCommandSet() {
    for (size_t i = 0; i < kWords.size(); ++i) {
      m_keys[i] = Key(kWords[i]);
      m_longest = std::max(m_longest, kWords[i].size());
    }
    std::sort(m_keys.begin(), m_keys.end());
  }
  bool Contains(std::string_view word) const {
    // A word over 8 bytes cannot be a key and is refused before one is built.
    return word.size() <= sizeof(uint64_t) && std::binary_search(m_keys.begin(), m_keys.end(), Key(word));
  }
  size_t Longest() const { return m_longest; }

 private:
  static uint64_t Key(std::string_view word) {
    uint64_t key = 0;
    // The first letter goes into the top byte, so comparing keys as numbers orders the words as
    // text; unused low bytes stay zero.
    for (size_t i = 0; i < word.size(); ++i) key |= uint64_t{static_cast<uint8_t>(word[i])} << (56 - 8 * i);
    return key;
  }

  static constexpr std::array<std::string_view, 40> kWords = {
      "ADMIN",   "AWAY",    "DIE",     "ERROR",   "INFO",    "ISON",     "JOIN",   "KILL",
      "LINKS",   "LIST",    "LUSERS",  "MODE",    "MOTD",    "NAMES",    "NICK",   "NOTICE",
      "OPER",    "PART",    "PING",    "PONG",    "PRIVMSG", "QUIT",     "REHASH", "RESTART",
      "SERVICE", "SERVLIST", "SQUERY", "SQUIT",   "STATS",   "SUMMON",   "TIME",   "TOPIC",
      "TRACE",   "USERHOST", "USERS",  "VERSION", "WALLOPS", "WHO",      "WHOIS",  "PROTOCTL"};
  std::array<uint64_t, kWords.size()> m_keys{};
  size_t m_longest = 0;
};

// Built on the first call; InitIrcCommandSet makes that call ahead of classification, and the
// language guarantees one construction even if first calls race.
const IrcCommandSet& IrcCommands() {
  static const IrcCommandSet set;
  return set;
}

// Reads of the frame at fixed offsets; whatever lies outside the caller's buffer counts as 0.
class Frame {
 public:
  // Clamping into 0..buffer size keeps Available and Dump inside the buffer when length is
  // negative or larger than it.
  Frame(std::span<uint8_t> buffer, int32_t length)
      : m_buffer(buffer), m_length(std::clamp<int64_t>(length, 0, static_cast<int64_t>(buffer.size()))) {}

  // Bounded by the buffer's size, not the captured length, so bytes past length but inside the
  // buffer are read as they stand.
  uint8_t Byte(size_t offset) const { return offset < m_buffer.size() ? m_buffer[offset] : 0; }
  uint16_t Be16(size_t offset) const { return static_cast<uint16_t>(Byte(offset) << 8 | Byte(offset + 1)); }
  uint32_t Be32(size_t offset) const { return uint32_t{Be16(offset)} << 16 | Be16(offset + 2); }
  uint32_t Le32(size_t offset) const {
    return uint32_t{Byte(offset)} | uint32_t{Byte(offset + 1)} << 8 | uint32_t{Byte(offset + 2)} << 16 |
           uint32_t{Byte(offset + 3)} << 24;
  }

  // Whatever part of the four port bytes lies inside the buffer is written.
  void SetPortsToHostOrder(uint16_t source, uint16_t destination) {
    // The ports are copied in the host's own byte order, so on a little-endian host port 80 (bytes
    // 00 50) is stored as 50 00.
    uint8_t ports[4];
    std::memcpy(ports, &source, 2);
    std::memcpy(ports + 2, &destination, 2);
    for (size_t i = 0; i < 4 && kSourcePortOffset + i < m_buffer.size(); ++i) m_buffer[kSourcePortOffset + i] = ports[i];
  }

  // Captured bytes usable from offset on (never beyond the buffer).
  int32_t Available(size_t offset) const {
    return offset < m_length ? static_cast<int32_t>(m_length - offset) : 0;
  }
  const uint8_t* At(size_t offset) const { return m_buffer.data() + offset; }
  std::span<const uint8_t> From(size_t offset) const {
    return offset < m_buffer.size() ? std::span<const uint8_t>(m_buffer).subspan(offset) : std::span<const uint8_t>();
  }

  // Bytes from begin up to end or the frame's end, whichever comes first, each as "%02x ".
  void Dump(CTraceFile& trace, size_t begin, size_t end) const {
    // E.g. a 60-byte frame dumped from 34 to 90 writes 26 bytes; a begin at or past the end writes
    // nothing.
    const size_t stop = std::min(end, m_length);
    if (begin < stop) trace.WriteHex(At(begin), stop - begin);
  }

 private:
  std::span<uint8_t> m_buffer;
  size_t m_length;
};

// Six bytes as pairs of digits joined by colons, a comma in place of the last colon: 18
// characters, no terminator, one Append.
void WriteHardwareAddress(CTraceFile& trace, const Frame& frame, size_t offset) {
  static constexpr char kDigits[] = "0123456789abcdef";
  char text[18];
  for (size_t i = 0; i < 6; ++i) {
    const uint8_t b = frame.Byte(offset + i);
    text[i * 3] = kDigits[b >> 4];
    text[i * 3 + 1] = kDigits[b & 0x0F];
    text[i * 3 + 2] = i < 5 ? ':' : ',';
  }
  trace.Append(std::string_view(text, sizeof(text)));
}

// Line fields: frame count, a placeholder, destination then source hardware address, the Non-IP
// labels and bytes 14 to 39; 16 characters hold any int32 count.
void TraceNonIpFrame(CTraceFile& trace, const Frame& frame, int32_t count) {
  char number[16];
  const auto end = std::to_chars(number, number + sizeof(number), count).ptr;
  trace.Append(std::string_view(number, static_cast<size_t>(end - number)));
  trace.Append(",...,");
  WriteHardwareAddress(trace, frame, 0);
  WriteHardwareAddress(trace, frame, 6);
  trace.Append("Non-IP,Non-IP,");
  frame.Dump(trace, kIpHeaderOffset, kIpDumpEnd);
  trace.NewLine();
}

void AnalyzeDns(const ClassifyTarget& target, const Frame& frame, CTraceFile* trace) {
  if (trace) trace->Append("DNS,");
  // The DNS label is traced even when query checking is off.
  if (!target.settings.CheckDnsQuery) return;
  // One question, and the first flags byte below 8: no response bit, opcode 0 (standard query).
  if (frame.Be16(kDnsQuestionCountOffset) == 1 && frame.Byte(kDnsFlagsOffset) < 8) {
    char text[CParsePacketResult::kMaxDnsNameLength + 1];
    std::string_view name(text, DecodeDnsName(frame.From(kDnsQuestionNameOffset), text));
    // A first length byte of zero decodes to no text, which is the root name.
    if (name.empty()) name = "<ROOT>";
    if (trace) {
      trace->Append("DNS query,");
      // Write, not Append: the name comes from packet bytes and may hold a "\n".
      trace->Write(name);
      trace->NewLine();
    }
    target.result.AddDNSQuery(name);
  } else if (trace) {
    trace->Append("DNS Dynamic Update, ");
    trace->NewLine();
  }
}

void AnalyzeTcp(const ClassifyTarget& target, Frame& frame, int32_t iIO, CTraceFile* trace) {
  if (trace) trace->Append("TCP,");
  const uint16_t sourcePort = frame.Be16(kSourcePortOffset);
  const uint16_t destinationPort = frame.Be16(kDestinationPortOffset);
  // The trace's dump shows the ports as the analysis saw them.
  frame.SetPortsToHostOrder(sourcePort, destinationPort);
  // NetBIOS session traffic leaves after the ports are rewritten, with no payload check.
  if (sourcePort == kNetbiosSessionPort || destinationPort == kNetbiosSessionPort) return;

  // The data offset's high nibble counts 4-byte words, so the byte shifted right by 2 is the
  // header length: 0x50 gives 20.
  const int32_t headerLength = frame.Byte(kTcpDataOffsetOffset) >> 2;
  const size_t payloadOffset = kTransportOffset + static_cast<size_t>(headerLength);
  const int32_t totalLength = frame.Be16(kIpTotalLengthOffset);
  // IP total length less the TCP header and a 20-byte IP header, capped by captured bytes: total
  // 60 with a 20-byte header gives 20, or 10 if only 10 bytes were captured past the header.
  const int32_t payloadLength = std::min(totalLength - headerLength - 20, frame.Available(payloadOffset));
  if (payloadLength <= 0) return;
  const uint8_t* payload = frame.At(payloadOffset);

  // The dispatcher maps direction and port pair to the check to run; other kinds fall to default
  // and are only traced.
  DispatchEntry key{iIO, sourcePort, destinationPort};
  switch (target.dispatcher.Lookup(key)) {
    case HttpIncoming:
      // The HTTP test is given every captured byte after the header, not only payloadLength.
      if (target.settings.CheckHttpIncoming && totalLength >= 30 &&
          IsHttpRequestText(payload, static_cast<size_t>(frame.Available(payloadOffset)))) {
        target.result.AddHttpRedirect(totalLength);
        if (trace) trace->Append("HTTP-Redirect,");
      } else if (trace) {
        trace->Append("HTTP Response,");
      }
      break;
    case SmtpOutgoing:
      if (target.settings.CheckSmtpOutgoing && payloadLength > 5 &&
          IsSmtpHello(payload, static_cast<size_t>(payloadLength))) {
        target.result.AddSmtpHello();
        if (trace) trace->Append("SMTP,");
      }
      break;
    case IrcRequest:
      if (target.settings.CheckIrcRequest && IsIRCRequest(payload, payloadLength)) {
        // The reversed ports with iIO 0 make the server's replies match BotCommand until the hour
        // runs out.
        target.result.AddIrc(frame.Be32(kIpDestinationOffset), destinationPort);
        // Whole seconds from the coarse clock, which costs no clock-source read per packet.
        target.dispatcher.Register(
            {0, destinationPort, sourcePort, BotCommand, int64_t{std::time(nullptr)} + kIrcRuleLifetimeSeconds});
        if (trace) trace->Append("IRC Request,");
      }
      break;
    case BotCommand:
      IsBotCmd(payload, payloadLength, frame.Le32(kIpSourceOffset), target.result);
      break;
    default:
      break;
  }
  if (trace) {
    frame.Dump(*trace, kTransportOffset, kTransportDumpEnd);
    trace->NewLine();
  }
}

}  // namespace

void InitIrcCommandSet() { IrcCommands(); }

void ClassifyFrame(std::span<uint8_t> buffer, int32_t length, int32_t iIO, CTraceFile* trace) {
  // Holding the shared_ptr keeps this configuration alive for the call even if another replaces
  // it.
  const std::shared_ptr<const CConfigSettings> settings = GetConfig();
  ClassifyFrame({g_ParsePacketResult, g_PacketDispatcher, g_nNonIpFrames, *settings}, buffer, length, iIO, trace);
}

void ClassifyFrame(const ClassifyTarget& target, std::span<uint8_t> buffer, int32_t length, int32_t iIO,
                   CTraceFile* trace) {
  Frame frame(buffer, length);
  if (frame.Be16(kEtherTypeOffset) != kEtherTypeIpv4) {
    // fetch_add answers the old count, so the +1 numbers frames from 1.
    const int32_t count = target.nonIpFrames.fetch_add(1, std::memory_order_relaxed) + 1;
    if (trace) TraceNonIpFrame(*trace, frame, count);
    return;
  }
  switch (frame.Byte(kIpProtocolOffset)) {
    case kProtocolTcp:
      AnalyzeTcp(target, frame, iIO, trace);
      break;
    case kProtocolUdp:
      // Only destination port 53, so queries; packets from port 53 take the Non-DNS branch.
      if (frame.Be16(kDestinationPortOffset) == kDnsPort) {
        AnalyzeDns(target, frame, trace);
      } else if (trace) {
        trace->Append("UDP,Non-DNS,");
        frame.Dump(*trace, kTransportOffset, kTransportDumpEnd);
        trace->NewLine();
      }
      break;
    default:
      if (trace) {
        trace->Append("IP,Unknown,");
        frame.Dump(*trace, kIpHeaderOffset, kIpDumpEnd);
        trace->NewLine();
      }
      break;
  }
}

std::string DecodeDnsName(std::span<const uint8_t> bytes) {
  char name[CParsePacketResult::kMaxDnsNameLength + 1];
  return std::string(name, DecodeDnsName(bytes, name));
}

// Copies labels with a dot between them, up to kMax characters and no terminator; missing bytes
// read as zero. E.g. 3 a b c 2 d e 0: abc is copied, the next length 2 is non-zero so a dot
// follows, then de, then the zero ends it, answering 6 for "abc.de".
size_t DecodeDnsName(std::span<const uint8_t> bytes, char* name) {
  constexpr size_t kMax = CParsePacketResult::kMaxDnsNameLength;
  const auto byteAt = [&](size_t offset) -> uint8_t { return offset < bytes.size() ? bytes[offset] : 0; };
  size_t written = 0;
  size_t pos = 0;
  uint8_t labelLength = byteAt(pos++);
  while (labelLength != 0 && written < kMax) {
    const size_t n = std::min<size_t>(labelLength, kMax - written);
    const size_t present = pos < bytes.size() ? std::min(n, bytes.size() - pos) : 0;
    if (present > 0) std::memcpy(name + written, bytes.data() + pos, present);
    std::memset(name + written + present, 0, n - present);
    written += n;
    pos += n;
    if (byteAt(pos) != 0 && written < kMax) name[written++] = '.';
    labelLength = byteAt(pos++);
  }
  // A zero byte inside a label ends the text there.
  const void* zero = std::memchr(name, 0, written);
  return zero ? static_cast<size_t>(static_cast<const char*>(zero) - name) : written;
}

bool IsHttpRequestText(const uint8_t* payload, size_t available) {
  // Up to 29 bytes, upper-cased and stopped at a zero byte, go into a zeroed 30-byte array, which
  // stays terminated; the request counts when HTTP appears without PROPFIND or OPTIONS.
  char text[30] = {};
  const size_t limit = std::min<size_t>(29, available);
  for (size_t i = 0; i < limit && payload[i] != 0; ++i) {
    text[i] = static_cast<char>(std::toupper(payload[i]));
  }
  const std::string_view upper(text);
  return upper.find("HTTP") != std::string_view::npos && upper.find("PROPFIND") == std::string_view::npos &&
         upper.find("OPTIONS") == std::string_view::npos;
}

bool IsSmtpHello(const uint8_t* payload, size_t available) {
  if (available < 5) return false;
  return std::memcmp(payload, "EHLO ", 5) == 0 || std::memcmp(payload, "HELO ", 5) == 0;
}

bool IsIRCRequest(const uint8_t* payload, int32_t length) {
  const IrcCommandSet& commands = IrcCommands();
  // The window is the longest word plus its space, 9 bytes: shorter payloads are refused and the
  // space must fall inside it, e.g. "PING :a\r\n" is just long enough.
  const size_t window = commands.Longest() + 1;
  if (length < 0 || static_cast<size_t>(length) < window) return false;
  const uint8_t* space = std::find(payload, payload + window, uint8_t{' '});
  if (space == payload + window) return false;
  const uint8_t* wordEnd = std::find(payload, space, uint8_t{0});
  const std::string_view word(reinterpret_cast<const char*>(payload), static_cast<size_t>(wordEnd - payload));
  if (!commands.Contains(word)) return false;
  DebugTraceA(8, kModule, __LINE__, "[IsIRCRequest] IRC command: %.*s", static_cast<int>(word.size()), word.data());
  return true;
}

// Skips a leading ':', then takes the text after the next ':' up to and including the next "\n"
// (or the end), or the whole rest when no ':' follows. E.g. ":n PRIVMSG #c :.x\r\n" gives
// ".x\r\n". Each call that answers true advances cursor, so loops end.
bool NextIrcMessage(const uint8_t*& cursor, const uint8_t* end, std::string_view& text) {
  if (cursor == end) return false;
  if (*cursor == ':' && ++cursor == end) return false;
  const uint8_t* start = cursor;
  const uint8_t* colon = std::find(cursor, end, uint8_t{':'});
  if (colon != end) {
    start = colon + 1;
    cursor = start;
  } else {
    cursor = end;
  }
  if (cursor != end) {
    const uint8_t* lineFeed = std::find(cursor, end, uint8_t{'\n'});
    cursor = lineFeed != end ? lineFeed + 1 : end;
  }
  text = std::string_view(reinterpret_cast<const char*>(start), static_cast<size_t>(cursor - start));
  return true;
}

bool IsBotCmd(const uint8_t* payload, int32_t length, uint32_t server) {
  return IsBotCmd(payload, length, server, g_ParsePacketResult);
}

bool IsBotCmd(const uint8_t* payload, int32_t length, uint32_t server, CParsePacketResult& result) {
  if (length <= 0) return false;
  const uint8_t* cursor = payload;
  const uint8_t* end = payload + length;
  bool found = false;
  std::string_view text;
  while (NextIrcMessage(cursor, end, text)) {
    // Only messages whose text starts with '.' are suspected commands.
    if (text.empty() || text.front() != '.') continue;
    found = true;
    // The command is the text up to its first space (or a zero byte); longer than the buffer
    // of 511 characters it is cut.
    std::string_view command = text.substr(0, std::min(text.find_first_of(std::string_view(" \0", 2)), text.size()));
    command = command.substr(0, kBotCmdCapacity - 1);
    size_t pieceStart = 0;
    // Splits at '|', CR and LF, skipping empty pieces; "<=" lets the piece after the last
    // separator be visited. E.g. ".a|.b\r\n" records .a and .b.
    while (pieceStart <= command.size()) {
      size_t pieceEnd = command.find_first_of("|\r\n", pieceStart);
      if (pieceEnd == std::string_view::npos) pieceEnd = command.size();
      if (pieceEnd > pieceStart) {
        const std::string_view piece = command.substr(pieceStart, pieceEnd - pieceStart);
        DebugTraceA(8, kModule, __LINE__, "[IsBotCmd] SuspectBotCmd: %.*s", static_cast<int>(piece.size()),
                    piece.data());
        result.AddBotCmd(piece, server);
      }
      pieceStart = pieceEnd + 1;
    }
  }
  return found;
}
