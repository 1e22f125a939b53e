// Frames and capture files built byte by byte for the traffic tests.
#pragma once

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

namespace traffic_test {

using Bytes = std::vector<uint8_t>;

// Packs the four octets most significant first, so Ip(192, 168, 1, 2) is 0xC0A80102 and PutBe32
// writes it back out as 192 168 1 2.
constexpr uint32_t Ip(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
  return uint32_t{a} << 24 | uint32_t{b} << 16 | uint32_t{c} << 8 | d;
}

inline constexpr uint32_t kLocal = Ip(192, 168, 1, 2);
inline constexpr uint32_t kRemote = Ip(10, 1, 2, 3);

// Writes big-endian at a fixed offset into an already sized buffer; operator[] does no bounds
// check, so the caller must have made room for at and at + 1.
inline void PutBe16(Bytes& b, size_t at, uint16_t v) {
  b[at] = static_cast<uint8_t>(v >> 8);
  b[at + 1] = static_cast<uint8_t>(v);
}
// High half first, so PutBe32(b, 26, 0x0A010203) leaves 0a 01 02 03 at offsets 26 to 29.
inline void PutBe32(Bytes& b, size_t at, uint32_t v) {
  PutBe16(b, at, static_cast<uint16_t>(v >> 16));
  PutBe16(b, at + 2, static_cast<uint16_t>(v));
}

// Ethernet + 20-byte IPv4 header for protocol, with transportLength bytes after it.
inline Bytes IpFrame(uint8_t protocol, uint32_t src, uint32_t dst, size_t transportLength) {
  // 34 is the 14-byte Ethernet header plus the 20-byte IPv4 header; everything not written below
  // stays zero, including the IP identification, fragment fields and checksum.
  Bytes f(34 + transportLength, 0);
  const uint8_t macs[12] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99, 0xaa, 0xbb};
  // Destination MAC then source MAC, the first twelve bytes.
  std::copy(macs, macs + 12, f.begin());
  PutBe16(f, 12, 0x0800);
  // Version 4 in the high nibble and a header length of five 32-bit words in the low nibble.
  f[14] = 0x45;
  // Total length counts the IP header and everything after it: a TCP frame with a 5-byte payload
  // gets 20 + 25 = 45. The cast keeps only 16 bits.
  PutBe16(f, 16, static_cast<uint16_t>(20 + transportLength));
  f[22] = 64;
  f[23] = protocol;
  PutBe32(f, 26, src);
  PutBe32(f, 30, dst);
  return f;
}

inline Bytes TcpFrame(uint32_t src, uint16_t sport, uint32_t dst, uint16_t dport, std::string_view payload) {
  // Protocol 6 is TCP; its 20-byte header starts at 34, so the payload begins at 34 + 20 = 54.
  Bytes f = IpFrame(6, src, dst, 20 + payload.size());
  PutBe16(f, 34, sport);
  PutBe16(f, 36, dport);
  // The data offset sits in the high nibble of byte 46.
  f[46] = 0x50;  // 5 words of TCP header
  f[47] = 0x18;
  std::copy(payload.begin(), payload.end(), f.begin() + 54);
  return f;
}

inline Bytes UdpFrame(uint32_t src, uint16_t sport, uint32_t dst, uint16_t dport, const Bytes& payload) {
  // Protocol 17 is UDP; its 8-byte header starts at 34 and the payload at 42. The UDP checksum
  // stays zero.
  Bytes f = IpFrame(17, src, dst, 8 + payload.size());
  PutBe16(f, 34, sport);
  PutBe16(f, 36, dport);
  // The UDP length includes its own 8-byte header.
  PutBe16(f, 38, static_cast<uint16_t>(8 + payload.size()));
  std::copy(payload.begin(), payload.end(), f.begin() + 42);
  return f;
}

// A DNS message with the given first flags byte and question count; name as wire labels.
inline Bytes DnsMessage(const Bytes& wireName, uint8_t flags = 0x01, uint16_t questions = 1) {
  // Header, name, then type A and class IN.
  Bytes m(12 + wireName.size() + 4, 0);
  // Fixed message ID 0x1234; the answer, authority and additional counts stay zero.
  m[0] = 0x12;
  m[1] = 0x34;
  m[2] = flags;
  PutBe16(m, 4, questions);
  std::copy(wireName.begin(), wireName.end(), m.begin() + 12);
  // The last four bytes are the 16-bit type and class; setting only their low bytes makes both
  // equal 1.
  m[m.size() - 3] = 0x01;
  m[m.size() - 1] = 0x01;
  return m;
}

// "www.example.com" as length-prefixed labels ending in a zero byte.
inline Bytes WireName(std::string_view dotted) {
  Bytes out;
  while (!dotted.empty()) {
    const size_t dot = dotted.find('.');
    const std::string_view label = dotted.substr(0, dot);
    out.push_back(static_cast<uint8_t>(label.size()));
    out.insert(out.end(), label.begin(), label.end());
    dotted = dot == std::string_view::npos ? std::string_view() : dotted.substr(dot + 1);
  }
  out.push_back(0);
  return out;
}

inline Bytes DnsQuery(uint32_t src, std::string_view name, uint8_t flags = 0x01, uint16_t questions = 1) {
  // Sent from port 40000 to port 53 of 8.8.8.8.
  return UdpFrame(src, 40000, Ip(8, 8, 8, 8), 53, DnsMessage(WireName(name), flags, questions));
}

inline Bytes ArpFrame() {
  // 42 bytes: the 14-byte Ethernet header plus 28 ARP bytes, sent to the broadcast address.
  Bytes f(42, 0);
  for (int i = 0; i < 6; ++i) f[i] = 0xff;
  const uint8_t src[6] = {0xde, 0xad, 0xbe, 0xef, 0x00, 0x01};
  std::copy(src, src + 6, f.begin() + 6);
  PutBe16(f, 12, 0x0806);
  // Each ARP byte holds its own offset, so byte 20 is 0x14.
  for (size_t i = 14; i < f.size(); ++i) f[i] = static_cast<uint8_t>(i);
  return f;
}

// Each byte as "%02x ", as the trace dumps it.
inline std::string HexDump(const Bytes& f, size_t begin, size_t end) {
  std::string out;
  char cell[4];
  // Stops at the frame's end, so an end past the frame or a begin at or after end gives a shorter
  // or empty string rather than reading out of range.
  for (size_t i = begin; i < end && i < f.size(); ++i) {
    // Four chars hold two hex digits, the space and the terminator.
    std::snprintf(cell, sizeof(cell), "%02x ", f[i]);
    out += cell;
  }
  return out;
}

inline void PutLe32(Bytes& b, uint32_t v) {
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// 24-byte global header written little-endian: magic, version 2.4 as two 16-bit halves, zero zone
// and accuracy, snapshot length and link type 1 for Ethernet.
inline Bytes PcapHeader(uint32_t magic = 0xA1B2C3D4, uint32_t snaplen = 65535, uint32_t link = 1) {
  Bytes h;
  PutLe32(h, magic);
  PutLe32(h, 0x00040002);
  PutLe32(h, 0);
  PutLe32(h, 0);
  PutLe32(h, snaplen);
  PutLe32(h, link);
  return h;
}

// 16-byte record header: seconds, microseconds, captured and original length. Both lengths take
// capturedLength, but the whole frame is appended whatever that value is.
inline void AppendRecord(Bytes& file, const Bytes& frame, uint32_t capturedLength) {
  PutLe32(file, 1700000000);
  PutLe32(file, 0);
  PutLe32(file, capturedLength);
  PutLe32(file, capturedLength);
  file.insert(file.end(), frame.begin(), frame.end());
}

inline Bytes Pcap(const std::vector<Bytes>& frames) {
  Bytes file = PcapHeader();
  for (const Bytes& f : frames) AppendRecord(file, f, static_cast<uint32_t>(f.size()));
  return file;
}

// The same frames as a pcapng file: a section header, one Ethernet interface, an enhanced packet
// block per frame (a simple one where asked), in either byte order, with a block that readers
// skip between the packets.
struct PcapngOptions {
  bool bigEndian = false;
  bool simplePackets = false;
};
inline Bytes Pcapng(const std::vector<Bytes>& frames, PcapngOptions options = {}) {
  Bytes file;
  // Every multi-byte field goes through these helpers, so one flag switches the byte order of the
  // whole file.
  const auto put32 = [&](Bytes& b, uint32_t v) {
    for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(options.bigEndian ? v >> (24 - 8 * i) : v >> (8 * i)));
  };
  const auto put16 = [&](Bytes& b, uint16_t v) {
    b.push_back(static_cast<uint8_t>(options.bigEndian ? v >> 8 : v));
    b.push_back(static_cast<uint8_t>(options.bigEndian ? v : v >> 8));
  };
  // Pads the body to a multiple of four and frames it with type, total length and the same length
  // again: an enhanced packet for a 42-byte frame has a 62-byte body, padded to 64, so its length
  // is 76.
  const auto block = [&](uint32_t type, const Bytes& body) {
    Bytes padded = body;
    while (padded.size() % 4 != 0) padded.push_back(0);
    const auto length = static_cast<uint32_t>(12 + padded.size());
    put32(file, type);
    put32(file, length);
    file.insert(file.end(), padded.begin(), padded.end());
    put32(file, length);
  };
  Bytes section;
  // The byte-order magic, written in the chosen order, followed by major version 1 and minor
  // version 0.
  put32(section, 0x1A2B3C4D);
  put16(section, 1);
  put16(section, 0);
  for (int i = 0; i < 8; ++i) section.push_back(0xFF);  // section length not given
  block(0x0A0D0D0A, section);
  Bytes interface;
  // Link type 1 with the reserved field zero.
  put16(interface, 1);  // Ethernet
  put16(interface, 0);
  put32(interface, 0);  // no snapshot limit
  block(1, interface);
  for (const Bytes& frame : frames) {
    Bytes packet;
    if (options.simplePackets) {
      // A simple packet block carries only the original length before the data.
      put32(packet, static_cast<uint32_t>(frame.size()));
    } else {
      // Interface 0, the timestamp as high and low words, then captured and original length.
      put32(packet, 0);  // interface
      put32(packet, 0x0005F5E1);
      put32(packet, 0x00000001);
      put32(packet, static_cast<uint32_t>(frame.size()));
      put32(packet, static_cast<uint32_t>(frame.size()));
    }
    packet.insert(packet.end(), frame.begin(), frame.end());
    block(options.simplePackets ? 3 : 6, packet);
    // A type 5 block of eight filler bytes follows every packet.
    block(0x00000005, Bytes(8, 0x42));  // interface statistics: skipped
  }
  return file;
}

inline void WriteBytes(const std::string& path, const Bytes& bytes) {
  // Truncates any existing file.
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

}  // namespace traffic_test
