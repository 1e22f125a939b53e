// A reproducible mix of frames like a desktop's traffic: mostly TCP data and acknowledgements,
// some DNS, web, mail, IRC (with dot-commands from the server), ARP and other UDP and ICMP.
#pragma once

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "frames.h"

namespace traffic_bench {

using traffic_test::Bytes;
using namespace traffic_test;

struct MixedFrame {
  Bytes frame;
  int32_t iIO;
};

inline std::vector<MixedFrame> MakeTrafficMix(size_t count, uint32_t seed = 7) {
  std::mt19937 random(seed);
  std::vector<MixedFrame> mix;
  mix.reserve(count);
  // Data frames stay within what a live record carries (1462 bytes).
  const std::string bulk(1400, 'd');
  // A capture's first frame names this computer, so the mix starts with one it sent.
  mix.push_back({DnsQuery(kLocal, "first.example.com"), 1});
  for (size_t i = 1; i < count; ++i) {
    const uint32_t pick = random() % 100;
    const auto port = static_cast<uint16_t>(49152 + random() % 16000);
    if (pick < 45) {
      mix.push_back({TcpFrame(kRemote, 443, kLocal, port, std::string_view(bulk).substr(0, 200 + random() % 1200)), 0});
    } else if (pick < 60) {
      mix.push_back({TcpFrame(kLocal, port, kRemote, 443, ""), 1});
    } else if (pick < 70) {
      mix.push_back({DnsQuery(kLocal, "host" + std::to_string(random() % 500) + ".example.com"), 1});
    } else if (pick < 75) {
      mix.push_back({TcpFrame(kRemote, port, kLocal, 80, "GET /index.html HTTP/1.1\r\nHost: here\r\n\r\n"), 0});
    } else if (pick < 79) {
      mix.push_back({TcpFrame(kLocal, port, kRemote, 25, "EHLO client.example\r\n"), 1});
    } else if (pick < 83) {
      mix.push_back({TcpFrame(kLocal, 51000, kRemote, 6667, "PRIVMSG #chan :hello there\r\n"), 1});
    } else if (pick < 86) {
      mix.push_back({TcpFrame(kRemote, 6667, kLocal, 51000, ":srv PRIVMSG #chan :.scan.start 10|.login\r\n"), 0});
    } else if (pick < 91) {
      mix.push_back({ArpFrame(), 0});
    } else if (pick < 96) {
      mix.push_back({UdpFrame(kLocal, 5353, kRemote, 5353, Bytes(120, 0x11)), 1});
    } else {
      mix.push_back({IpFrame(1, kRemote, kLocal, 64), 0});
    }
  }
  return mix;
}

// Short frames only, about 100 bytes each: DNS queries of a few hundred names, IRC commands and
// SMTP greetings.
inline std::vector<MixedFrame> MakeSmallFrames(size_t count, uint32_t seed = 11) {
  std::mt19937 random(seed);
  std::vector<MixedFrame> frames;
  frames.reserve(count);
  frames.push_back({DnsQuery(kLocal, "first.example.com"), 1});
  for (size_t i = 1; i < count; ++i) {
    const uint32_t pick = random() % 3;
    const auto port = static_cast<uint16_t>(49152 + random() % 16000);
    if (pick == 0) {
      frames.push_back({DnsQuery(kLocal, "host" + std::to_string(random() % 300) + ".example.com"), 1});
    } else if (pick == 1) {
      frames.push_back({TcpFrame(kLocal, 51000, kRemote, 6667, "PRIVMSG #chan :hello there\r\n"), 1});
    } else {
      frames.push_back({TcpFrame(kLocal, port, kRemote, 25, "EHLO client.example\r\n"), 1});
    }
  }
  return frames;
}

// Downloads: 1400-byte data segments received, one acknowledgement sent for every two.
inline std::vector<MixedFrame> MakeDownloads(size_t count) {
  std::vector<MixedFrame> frames;
  frames.reserve(count);
  const std::string data(1400, 'd');
  frames.push_back({TcpFrame(kLocal, 50000, kRemote, 443, ""), 1});
  for (size_t i = 1; i < count; ++i) {
    if (i % 3 == 0) {
      frames.push_back({TcpFrame(kLocal, 50000, kRemote, 443, ""), 1});
    } else {
      frames.push_back({TcpFrame(kRemote, 443, kLocal, 50000, data), 0});
    }
  }
  return frames;
}

// n IRC conversations from client ports of their own: each opens with NICK, and its server then
// sends messages (messages of all conversations interleaved).
inline std::vector<Bytes> MakeIrcConversations(size_t n, size_t messagesEach) {
  std::vector<Bytes> frames;
  frames.reserve(n * (messagesEach + 1));
  const auto clientPort = [](size_t i) { return static_cast<uint16_t>(10000 + i % 50000); };
  for (size_t i = 0; i < n; ++i) frames.push_back(TcpFrame(kLocal, clientPort(i), kRemote, 6667, "NICK bob\r\n"));
  for (size_t m = 0; m < messagesEach; ++m) {
    for (size_t i = 0; i < n; ++i) {
      frames.push_back(TcpFrame(kRemote, 6667, kLocal, clientPort(i), ":srv PRIVMSG #chan :hello\r\n"));
    }
  }
  return frames;
}

}  // namespace traffic_bench
