// Clients of the load test: each asks, on a thread of its own and all at once, for one page of one
// detection and checks that it got its own page. The log holds the detections "event 1" (oldest)
// to "event TOTAL".
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "KAVOcl_Common.h"
#include "platform/text.h"

namespace velmora::test {

// Whether page (from 1, newest first) came back as the one detection it names.
inline bool AskForOwnPage(int32_t page, uint32_t totalExpected) {
  uint32_t total = 0;
  std::vector<LogRecord> records;
  if (GetPerPageRecords(page, 1, total, records) != 0 || total != totalExpected || records.size() != 1) return false;
  std::u16string expected = platform::Utf8ToUtf16("event " + std::to_string(totalExpected + 1 - page));
  return records[0].description == expected;
}

// Runs the clients for pages first to first + count - 1 and answers how many failed.
inline int RunPageClients(int32_t first, int32_t count, uint32_t total) {
  std::atomic<int> failures{0};
  std::vector<std::thread> clients;
  for (int32_t page = first; page < first + count; ++page) {
    clients.emplace_back([&failures, page, total] {
      if (!AskForOwnPage(page, total)) ++failures;
    });
  }
  for (std::thread& client : clients) client.join();
  return failures.load();
}

}  // namespace velmora::test
