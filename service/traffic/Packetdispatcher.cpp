/*
 * Keeps the rules in registration order in m_entries and answers the kind of the earliest rule
 * that matches. Register and Reindex keep indexes over positions in that list. Rules without a
 * wildcard are found through a map keyed by direction and ports. Those with one are kept in an
 * ascending position list, alongside the first exact position and a bitset of exact source ports.
 * Lookup combines the first wildcard hit with the exact hit to find the earliest position. Every
 * public method holds m_lock; the private helpers assume it is already held.
 */
#include "Packetdispatcher.h"

#include <algorithm>

#include "dl_DebugLog.h"
#include "platform/clock.h"

CPacketDispatcher g_PacketDispatcher;

namespace {

bool Matches(const DispatchEntry& rule, const DispatchEntry& key) {
  // A rule field equal to the wildcard value accepts any key value; for example, rule {1, any,
  // any} matches key {1, 5000, 6667}.
  return (rule.DestPort == kAnyPort || rule.DestPort == key.DestPort) &&
         (rule.iIO == kAnyDirection || rule.iIO == key.iIO) && (rule.SrcPort == kAnyPort || rule.SrcPort == key.SrcPort);
}

bool SameDirectionAndPorts(const DispatchEntry& a, const DispatchEntry& b) {
  return a.iIO == b.iIO && a.SrcPort == b.SrcPort && a.DestPort == b.DestPort;
}

}  // namespace

uint64_t CPacketDispatcher::ExactKey(const DispatchEntry& entry) {
  // Direction fills the high 32 bits, the source port bits 16-31 and the destination port the low
  // 16. For example, {1, 1234, 80} gives 0x1'04D2'0050, so distinct triples never share a key.
  return uint64_t{static_cast<uint32_t>(entry.iIO)} << 32 | uint64_t{entry.SrcPort} << 16 | entry.DestPort;
}

bool CPacketDispatcher::HasWildcard(const DispatchEntry& entry) {
  return entry.iIO == kAnyDirection || entry.SrcPort == kAnyPort || entry.DestPort == kAnyPort;
}

void CPacketDispatcher::Reindex() {
  // Everything is rebuilt from scratch because erasing shifts positions. SIZE_MAX stands for "no
  // exact rule", and wildcard positions are pushed in ascending order.
  m_exact.clear();
  m_wildcards.clear();
  m_firstExact = SIZE_MAX;
  m_exactSources.reset();
  for (size_t i = 0; i < m_entries.size(); ++i) {
    if (HasWildcard(m_entries[i])) {
      m_wildcards.push_back(i);
    } else {
      m_exact.emplace(ExactKey(m_entries[i]), i);
      m_firstExact = std::min(m_firstExact, i);
      m_exactSources.set(m_entries[i].SrcPort);
    }
  }
}

DispatchEntry* CPacketDispatcher::FindSame(const DispatchEntry& entry) {
  if (!HasWildcard(entry)) {
    const auto found = m_exact.find(ExactKey(entry));
    return found == m_exact.end() ? nullptr : &m_entries[found->second];
  }
  for (const size_t i : m_wildcards) {
    // Fields are compared literally here, so -1 and 65535 must equal the new rule's values rather
    // than acting as wildcards.
    if (SameDirectionAndPorts(m_entries[i], entry)) return &m_entries[i];
  }
  return nullptr;
}

void CPacketDispatcher::Register(const DispatchEntry& entry) {
  std::lock_guard guard(m_lock);
  if (DispatchEntry* existing = FindSame(entry)) {
    // A conversation's rule can coincide with a permanent one (a server port of 65535 reads as
    // "any"); giving the permanent rule an expiry would end its analysis for the run.
    if (existing->Expiry != kNeverExpires || entry.Expiry == kNeverExpires) existing->Expiry = entry.Expiry;
    return;
  }
  DebugTraceA(8, "Packetdispatcher", __LINE__, "[CPacketDispatcher::Register] iIO: %d, SrcPort: %d, DestPort: %d",
              entry.iIO, entry.SrcPort, entry.DestPort);
  m_entries.push_back(entry);
  // The appended position is the largest so far, so the wildcard list stays ascending and
  // m_firstExact changes only from SIZE_MAX.
  const size_t position = m_entries.size() - 1;
  if (HasWildcard(entry)) {
    m_wildcards.push_back(position);
  } else {
    m_exact.emplace(ExactKey(entry), position);
    m_firstExact = std::min(m_firstExact, position);
    m_exactSources.set(entry.SrcPort);
  }
}

int32_t CPacketDispatcher::Lookup(DispatchEntry& key) {
  std::lock_guard guard(m_lock);
  // m_entries.size() stands for "no match yet".
  size_t first = m_entries.size();
  for (const size_t i : m_wildcards) {
    if (Matches(m_entries[i], key)) {
      first = i;
      break;
    }
  }
  // A key that itself holds a wildcard value (port 65535) can only be matched by a wildcard rule;
  // a wildcard rule before every exact one, or a source port that no exact rule has, is the
  // answer without a look at them.
  if (first > m_firstExact && !HasWildcard(key) && m_exactSources.test(key.SrcPort)) {
    const auto exact = m_exact.find(ExactKey(key));
    if (exact != m_exact.end()) first = std::min(first, exact->second);
  }
  if (first == m_entries.size()) return -1;
  // An expired rule still matches here until RemoveExpired drops it.
  key.Kind = m_entries[first].Kind;
  return key.Kind;
}

void CPacketDispatcher::RemoveExpired() {
  std::lock_guard guard(m_lock);
  std::erase_if(m_entries, [](const DispatchEntry& rule) {
    // A rule whose expiry equals the current second stays.
    return rule.Expiry != kNeverExpires && rule.Expiry < platform::TimeNow();
  });
  Reindex();
}

std::vector<DispatchEntry> CPacketDispatcher::Entries() const {
  std::lock_guard guard(m_lock);
  return m_entries;
}

// Order matters because the first match wins. Sent {1, 3000, 25} hits the port-25 rule at position
// 1 and gives SmtpOutgoing; sent {1, 3000, 443} falls to the catch-all rule and gives IrcRequest.
void RegisterPermanentRules(CPacketDispatcher& dispatcher) {
  dispatcher.Register({0, kAnyPort, 80, HttpIncoming, kNeverExpires});
  dispatcher.Register({1, kAnyPort, 25, SmtpOutgoing, kNeverExpires});
  dispatcher.Register({1, kAnyPort, kAnyPort, IrcRequest, kNeverExpires});
}
