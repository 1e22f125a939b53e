// Arbitrary driver answers, in a buffer of exactly their size: whatever the count claims, only
// the whole records are read.
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>

#include "NetworkMonitor.h"
#include "Packetdispatcher.h"
#include "ParsePacketResult.h"
#include "dhcpl_DhcpListen.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool prepared = [] {
    RegisterPermanentRules(g_PacketDispatcher);
    InitIrcCommandSet();
    return true;
  }();
  (void)prepared;
  auto answer = std::make_unique<uint8_t[]>(size);
  if (size != 0) std::memcpy(answer.get(), data, size);
  ClassifyDriverBatch(std::span<uint8_t>(answer.get(), size));
  g_ParsePacketResult.Reset();
  g_PacketDispatcher.RemoveExpired();
  return 0;
}
