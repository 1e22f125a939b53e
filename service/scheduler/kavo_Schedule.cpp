/*
 * Runs the service's periodic jobs on one thread: a fixed table of factories creates each job with
 * the clock, and RunSchedule keeps those whose Initial succeeds. Every tick it checks each job in
 * table order, then destroys them all when the stop event is signalled.
 */
#include "kavo_Schedule.h"

#include <vector>

#include "HVBotAlertAgent.h"
#include "dl_DebugLog.h"
#include "platform/clock.h"

namespace {

constexpr char16_t kModule[] = u"kavo_Schedule";

// Lets one factory table build every job type from the same clock.
template <typename Job>
std::unique_ptr<CTimer> Make(TimeSource clock) {
  return std::make_unique<Job>(clock);
}

constexpr JobFactory kServiceJobs[] = {
    &Make<CTimerPurgeEventLog>, &Make<CTimerChkNonScoredURL>,    &Make<CTimerPacketDisp>,
    &Make<CTimerReportVLMURLS>, &Make<CTimerChkConflictProduct>,
};

}  // namespace

std::span<const JobFactory> ServiceJobs() { return kServiceJobs; }

int RunSchedule(std::span<const JobFactory> jobs, platform::WaitObject& stopEvent, TimeSource clock) {
  DebugTraceW(8, kModule, __LINE__, u"ScheduleThread >>>");
  std::vector<std::unique_ptr<CTimer>> list;
  for (JobFactory make : jobs) {
    std::unique_ptr<CTimer> job = make(clock);
    if (job->Initial() == 0) list.push_back(std::move(job));
  }
  // A failed wait counts as a tick: the jobs are looked at again at once.
  while (platform::WaitForAny({&stopEvent}, kScheduleTickMs) != platform::WAIT_OBJECT_0) {
    // Within one tick, a job's work runs before its changed settings are loaded, so the new
    // settings apply from the next tick.
    for (const std::unique_ptr<CTimer>& job : list) {
      if (job->IsDue()) job->DoWork();
      if (job->IsSettingChanged()) job->LoadSetting();
    }
  }
  // Destroys the jobs in creation order, which the vector's own destruction would not guarantee.
  for (std::unique_ptr<CTimer>& job : list) job.reset();
  DebugTraceW(8, kModule, __LINE__, u"ScheduleThread <<<");
  return 0;
}

int ScheduleThread(void*) { return RunSchedule(ServiceJobs(), *g_hSvcStopEvent, &platform::TimeNow); }
