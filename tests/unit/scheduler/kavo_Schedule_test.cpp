/*
 * Runs RunSchedule on its own thread with three ProbeJob factories and a clock that never moves,
 * then stops it through the event and checks the order of the logged calls. The expected log fixes
 * the order RunSchedule keeps: every job's Initial in factory order, and a job whose Initial
 * returns nonzero destroyed at once. Each due job's DoWork is followed by LoadSetting when
 * IsSettingChanged is true, and the remaining jobs are destroyed in factory order after the stop.
 */
#include "kavo_Schedule.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/event.h"
#include "test_env.h"

namespace {

// What the probe jobs did, in order: "<job>.<operation>".
std::mutex g_logLock;
// Written by the schedule thread and read by the test thread, so every access goes through
// g_logLock.
std::vector<std::string> g_log;

void Log(const std::string& entry) {
  std::lock_guard<std::mutex> guard(g_logLock);
  g_log.push_back(entry);
}

std::vector<std::string> LogSoFar() {
  std::lock_guard<std::mutex> guard(g_logLock);
  // Returns a copy, so the caller can inspect the log without holding the lock while the schedule
  // thread keeps appending.
  return g_log;
}

int64_t FixedClock() { return 1700000000; }

// A job named by its letter; job 'B' fails its Initial, job 'A' reports changed settings.
template <char Name>
class ProbeJob : public CTimer {
 public:
  explicit ProbeJob(TimeSource clock) : CTimer(clock) {}
  ~ProbeJob() override { Log(Entry("destroyed")); }
  int Initial() override {
    Log(Entry("Initial"));
    // With 3600 seconds on a clock fixed at one value, each job is due on the first tick only.
    m_tInterval = 3600;
    // A nonzero return is the failure that gets job B destroyed straight after its Initial.
    return Name == 'B' ? 1 : 0;
  }
  void DoWork() override { Log(Entry("DoWork")); }
  bool IsSettingChanged() override { return Name == 'A'; }
  int LoadSetting() override {
    Log(Entry("LoadSetting"));
    return 0;
  }

 private:
  static std::string Entry(const char* operation) { return std::string(1, Name) + "." + operation; }
};

template <char Name>
std::unique_ptr<CTimer> MakeProbe(TimeSource clock) {
  return std::make_unique<ProbeJob<Name>>(clock);
}

TEST(RunSchedule, RunsDueJobsInOrderAndDestroysThemAtTheStop) {
  velmora::test::ScopedTestEnvironment env;
  const JobFactory jobs[] = {&MakeProbe<'A'>, &MakeProbe<'B'>, &MakeProbe<'C'>};
  std::unique_ptr<platform::Event> stop = platform::Event::Create(true, false);
  int result = -1;
  std::thread schedule([&] { result = RunSchedule(jobs, *stop, &FixedClock); });
  const std::vector<std::string> firstTick = {"A.Initial", "B.Initial", "B.destroyed", "C.Initial",
                                              "A.DoWork",  "A.LoadSetting", "C.DoWork"};
  // Later ticks may log more before the stop takes effect, so only this prefix is compared
  // exactly.
  ASSERT_TRUE(velmora::test::WaitUntil([&] { return LogSoFar().size() >= firstTick.size(); }));
  stop->Set();
  schedule.join();
  EXPECT_EQ(result, 0);
  std::vector<std::string> log = LogSoFar();
  EXPECT_EQ(std::vector<std::string>(log.begin(), log.begin() + firstTick.size()), firstTick);
  // Later ticks find nothing due on the unchanged clock, but still reload changed settings.
  std::vector<std::string> later(log.begin() + firstTick.size(), log.end() - 2);
  // log.end() - 2 relies on the two destructions being the last entries. The number of entries
  // before them depends on timing, so only their kind is checked.
  EXPECT_TRUE(std::all_of(later.begin(), later.end(), [](const std::string& e) { return e == "A.LoadSetting"; }));
  EXPECT_EQ(std::vector<std::string>(log.end() - 2, log.end()), (std::vector<std::string>{"A.destroyed", "C.destroyed"}));
}

}  // namespace
